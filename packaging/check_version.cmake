# Runs PROGRAM --version without a desktop session; it must succeed and print one line,
# its name and VERSION.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
          --unset=QT_QPA_PLATFORM ${PROGRAM} --version
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 20)
if(NOT status EQUAL 0 OR NOT output MATCHES "^[^ \n]+ ([^ \n]+)\n$"
   OR NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "${PROGRAM} --version: status ${status}, printed \"${output}\" "
                      "and \"${errors}\"; expected a line ending in ${VERSION}")
endif()
