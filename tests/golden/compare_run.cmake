# Runs PROGRAM with the arguments ARGS (a list; EMULATOR, when set, runs it)
# and requires: exit status 0, empty standard error, and standard output
# byte-identical to EXPECTED. A differing output is kept as NAME.actual.
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARGS}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "exit status ${rc}, stderr:\n${err}")
endif()
if(NOT err STREQUAL "")
  message(FATAL_ERROR "standard error not empty:\n${err}")
endif()
file(READ ${EXPECTED} expected)
if(NOT out STREQUAL expected)
  string(LENGTH "${out}" got_len)
  string(LENGTH "${expected}" want_len)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.actual "${out}")
  message(FATAL_ERROR "output differs from ${EXPECTED} (${got_len} vs ${want_len} bytes); "
                      "actual output in ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.actual")
endif()
