# Standard streams of PROGRAM (orvane.exe) that are neither a console nor a
# file, run through EMULATOR in the folder DIR (made afresh). LAUNCH
# (launch.exe) starts it without some of its standard handles, as a service
# or a GUI program can: without standard output the run ends with the write
# error (status 2) and, failed, leaves no file (neither of its files, opened
# after the missing handle, could receive a line of the report); without
# standard input or error alone, the run is the reference. A pipe whose reader has gone is a write
# error too, named as on every system: Broken pipe. REFERENCE is the report
# of seed 1's 5 + 5-step run.
cmake_policy(SET CMP0007 NEW)  # the rows keep their empty last field
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
set(short --seed 1 --boot-steps 5 --extended-steps 5)
file(READ "${REFERENCE}" reference)
set(problems "")

# Each row: how the handles are left out, which, the status, and standard
# error (standard output: the reference after status 0, nothing otherwise).
foreach(row "--without|out|2|orvane: write error: Bad file descriptor\n"
            "--invalid|out|2|orvane: write error: Bad file descriptor\n"
            "--without|in,out,err|2|"
            "--invalid|in,out,err|2|"
            "--without|err|0|"
            "--without|in|0|")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 how)
  list(GET row 1 which)
  list(GET row 2 status)
  list(LENGTH row n)
  set(want_err "")
  if(n GREATER 3)
    list(GET row 3 want_err)
  endif()
  set(want_out "")
  if(status EQUAL 0)
    set(want_out "${reference}")
  endif()
  file(REMOVE "${DIR}/t.csv" "${DIR}/r.json")
  execute_process(COMMAND ${EMULATOR} ${LAUNCH} ${how} ${which} ${PROGRAM} ${short} --trace t.csv --json r.json
                  WORKING_DIRECTORY "${DIR}" OUTPUT_FILE "${DIR}/out" ERROR_VARIABLE err RESULT_VARIABLE rc)
  file(READ "${DIR}/out" out)
  set(name "${how} ${which}")
  if(NOT rc STREQUAL status)
    string(APPEND problems "\n  ${name}: status ${rc}, expected ${status} (${err})")
  endif()
  if(NOT err STREQUAL want_err)
    string(APPEND problems "\n  ${name}: standard error [${err}], expected [${want_err}]")
  endif()
  if(NOT out STREQUAL want_out)
    string(APPEND problems "\n  ${name}: standard output [${out}], expected [${want_out}]")
  endif()
  foreach(file t.csv r.json)
    if(NOT status EQUAL 0)
      if(EXISTS "${DIR}/${file}")  # a failed run changes no file
        string(APPEND problems "\n  ${name}: a failed run made ${file}")
      endif()
    elseif(NOT EXISTS "${DIR}/${file}")
      string(APPEND problems "\n  ${name}: no ${file}")
    else()
      file(READ "${DIR}/${file}" text)
      if(text MATCHES "VELQ|OPERATIONAL|\\[RTC\\]")
        string(APPEND problems "\n  ${name}: ${file} holds lines of the report")
      endif()
    endif()
  endforeach()
endforeach()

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
message(STATUS "missing standard handles and a pipe without a reader: as expected")
