# Platform benchmarks (see bench/README.md for the figures and how to run them).
add_executable(platform_idle_wait ${CMAKE_CURRENT_LIST_DIR}/idle_wait.cpp)
target_link_libraries(platform_idle_wait PRIVATE korvane_platform util)
