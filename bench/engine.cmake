# Serial engine benchmarks (see bench/README.md for the figures and how to run them).
add_executable(engine_bench_block_buffer ${CMAKE_CURRENT_LIST_DIR}/engine_block_buffer.cpp)
target_link_libraries(engine_bench_block_buffer PRIVATE korvane_engine benchmark::benchmark)

add_executable(engine_bench_line ${CMAKE_CURRENT_LIST_DIR}/engine_line.cpp)
target_link_libraries(engine_bench_line PRIVATE korvane_engine util)

add_executable(engine_bench_paced ${CMAKE_CURRENT_LIST_DIR}/engine_paced.cpp)
target_link_libraries(engine_bench_paced PRIVATE korvane_engine util)
