# Standard streams of PROGRAM (orvane.exe) that are neither a console nor a
# file, run through EMULATOR in the folder DIR (made afresh): a pipe whose
# reader has gone is a write error, named as on every system: Broken pipe.
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
set(problems "")

# The reader leaves after the first byte, long before the run's end.
execute_process(COMMAND ${EMULATOR} ${PROGRAM} --seed 1 --trace t.csv COMMAND head -c1
                WORKING_DIRECTORY "${DIR}" OUTPUT_VARIABLE out ERROR_VARIABLE err RESULTS_VARIABLE rcs)
list(GET rcs 0 rc)
if(NOT rc STREQUAL 2 OR NOT err STREQUAL "orvane: write error: Broken pipe\n")
  string(APPEND problems "\n  a pipe without a reader: status ${rc}, standard error [${err}]")
endif()

if(problems)
  message(FATAL_ERROR "${problems}")
endif()
message(STATUS "a pipe without a reader: as expected")
