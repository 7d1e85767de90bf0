# Fails when the program carries a test double: the fake serial device (with its names)
# or the dialog framework's test support. Run as
#   cmake -DNM=<nm> -DPROGRAM=<executable> -P no_test_doubles.cmake
execute_process(COMMAND ${NM} -C ${PROGRAM} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${PROGRAM}")
endif()
# A program without symbols would pass the check below for the wrong reason.
if(NOT symbols MATCHES "CSerialEngine::Open")
  message(FATAL_ERROR "${PROGRAM} shows no symbols of its own; cannot check it")
endif()
string(REGEX MATCHALL "[^\n]*(FakeSerialDevice|RegisterFakeDevice|korvane::dialog::testing::)[^\n]*"
       found "${symbols}")
if(found)
  list(JOIN found "\n" lines)
  message(FATAL_ERROR "test doubles in ${PROGRAM}:\n${lines}")
endif()
