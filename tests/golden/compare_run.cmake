# Runs PROGRAM with the arguments ARGS (a list; EMULATOR, when set, runs it)
# and requires: exit status 0, empty standard error, and standard output
# byte-identical to EXPECTED. The output goes to the file NAME.actual and is
# compared byte for byte (execute_process's captured output would drop the
# "\r" of "\r\n" and every NUL); the file is kept when it differs.
set(actual ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.actual)
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARGS}
                OUTPUT_FILE ${actual} ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "exit status ${rc}, stderr:\n${err}")
endif()
if(NOT err STREQUAL "")
  message(FATAL_ERROR "standard error not empty:\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${actual} ${EXPECTED}
                RESULT_VARIABLE differs OUTPUT_QUIET ERROR_QUIET)
if(differs)
  file(SIZE ${actual} got_len)
  file(SIZE ${EXPECTED} want_len)
  message(FATAL_ERROR "output differs from ${EXPECTED} (${got_len} vs ${want_len} bytes); "
                      "actual output in ${actual}")
endif()
file(REMOVE ${actual})
