# Resumes, with PROGRAM (through EMULATOR when set), the run whose state
# DATA/state.bin was saved by the native x86-64 build just before the fold
# (tools/state_fixture.cc makes DATA), and requires the files of a run never
# stopped, DATA/full.*, byte for byte. Works in the folder DIR, made afresh;
# every name given to the program is relative to it (the state records the
# stopped run's files as a.out, a.csv and a.ph), which also spares wine any
# path conversion.
#
# The stopped run's files are made from the full ones, cut at the byte counts
# that the program itself reads from the state (--state-info, through the
# emulator too): the report and the phases as a stop leaves them (published
# under their names), the trace as a run killed outright leaves it (its
# temporary file a.csv.part alone). Then
#
#   EMULATOR PROGRAM --resume state.bin -o a.out --trace a.csv --phases a.ph --json a.json
#
# must end with 0 and nothing on its streams, a.out, a.csv and a.ph must equal
# full.out, full.csv and full.phases.csv, and a.json full.json but for its
# times and its "resumed" list, which must hold the one resumption, at the fold.
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
file(COPY_FILE "${DATA}/state.bin" "${DIR}/state.bin")

function(run_program out_var)
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARGN} WORKING_DIRECTORY "${DIR}"
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    string(REPLACE ";" " " command "${EMULATOR};${PROGRAM};${ARGN}")
    message(FATAL_ERROR "${command}: status ${rc}, standard error:\n${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# Where the state stands, and the bytes each file had when it was saved.
run_program(info --state-info state.bin)
if(NOT info MATCHES "\nposition: +before the fold \\(")
  message(FATAL_ERROR "the state does not stand before the fold:\n${info}")
endif()
foreach(row "report|full.out|a.out" "trace|full.csv|a.csv.part" "phases|full.phases.csv|a.ph")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 what)
  list(GET row 1 full)
  list(GET row 2 cut)
  if(NOT info MATCHES "\n${what}: +([0-9]+) bytes")
    message(FATAL_ERROR "--state-info gives no byte count for the ${what}:\n${info}")
  endif()
  set(bytes ${CMAKE_MATCH_1})
  file(SIZE "${DATA}/${full}" full_bytes)
  if(bytes EQUAL 0 OR NOT bytes LESS full_bytes)
    message(FATAL_ERROR "the ${what}: ${bytes} bytes saved, of ${full_bytes} in ${full}")
  endif()
  # The files are text in UTF-8 with "\n" line ends: read and written as they are.
  file(READ "${DATA}/${full}" head LIMIT ${bytes})
  file(WRITE "${DIR}/${cut}" "${head}")
  file(SIZE "${DIR}/${cut}" cut_bytes)
  if(NOT cut_bytes EQUAL bytes)
    message(FATAL_ERROR "${cut}: ${cut_bytes} bytes written, ${bytes} wanted")
  endif()
endforeach()

run_program(out --resume state.bin -o a.out --trace a.csv --phases a.ph --json a.json)
if(NOT out STREQUAL "")
  message(FATAL_ERROR "standard output not empty, though the report has its file:\n${out}")
endif()

# The first byte where two files differ, with the line it is on, for the
# message: a difference is what this check is there to find.
function(first_difference a b out_var)
  file(READ "${a}" x)
  file(READ "${b}" y)
  string(LENGTH "${x}" nx)
  string(LENGTH "${y}" ny)
  set(at 0)
  set(step 1024)
  while(step GREATER 0)
    string(SUBSTRING "${x}" ${at} ${step} cx)
    string(SUBSTRING "${y}" ${at} ${step} cy)
    if(cx STREQUAL cy AND NOT cx STREQUAL "")
      math(EXPR at "${at} + ${step}")
    else()
      math(EXPR step "${step} / 2")
    endif()
  endwhile()
  string(SUBSTRING "${x}" 0 ${at} same)
  string(REGEX MATCHALL "\n" lines "${same}")
  list(LENGTH lines line)
  math(EXPR line "${line} + 1")
  string(FIND "${same}" "\n" start REVERSE)
  math(EXPR start "${start} + 1")
  string(SUBSTRING "${x}" ${start} 200 lx)
  string(SUBSTRING "${y}" ${start} 200 ly)
  string(REGEX REPLACE "\n.*" "" lx "${lx}")
  string(REGEX REPLACE "\n.*" "" ly "${ly}")
  set(${out_var} "first difference at character ${at} (of ${nx} and ${ny}), line ${line}:\n    [${lx}]\n    [${ly}]"
      PARENT_SCOPE)
endfunction()

set(problems "")
foreach(pair "a.out|full.out" "a.csv|full.csv" "a.ph|full.phases.csv")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 got)
  list(GET pair 1 want)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${DIR}/${got}" "${DATA}/${want}"
                  RESULT_VARIABLE differs OUTPUT_QUIET ERROR_QUIET)
  if(differs)
    if(EXISTS "${DIR}/${got}")
      first_difference("${DIR}/${got}" "${DATA}/${want}" where)
    else()
      set(where "missing")
    endif()
    string(APPEND problems "\n  ${DIR}/${got} differs from ${want}: ${where}")
  endif()
endforeach()

# The JSON: the same document but for the times and the resumption's record.
file(READ "${DIR}/a.json" got)
file(READ "${DATA}/full.json" want)
string(JSON count ERROR_VARIABLE json_error LENGTH "${got}" resumed)
if(json_error OR NOT count EQUAL 1)
  string(APPEND problems "\n  a.json: \"resumed\" holds ${count} entries, not 1 (${json_error})")
else()
  string(JSON stage GET "${got}" resumed 0 stage)
  string(JSON step GET "${got}" resumed 0 step)
  if(NOT stage STREQUAL "fold" OR NOT step STREQUAL "0")
    string(APPEND problems "\n  a.json: resumed at ${stage} ${step}, not at the fold's step 0")
  endif()
endif()
foreach(doc got want)
  string(REGEX REPLACE "\n  \"(started_at|finished_at|elapsed_s)\": [^\n]*" "" ${doc} "${${doc}}")
  string(REGEX REPLACE "\n  \"resumed\": \\[[^]]*\\]," "" ${doc} "${${doc}}")
endforeach()
if(NOT got STREQUAL want)
  file(WRITE "${DIR}/a.json.compared" "${got}")
  file(WRITE "${DIR}/full.json.compared" "${want}")
  string(APPEND problems "\n  a.json differs from full.json beyond its times and \"resumed\" "
                         "(the parts compared: ${DIR}/a.json.compared, ${DIR}/full.json.compared)")
endif()

if(problems)
  message(FATAL_ERROR "the resumed run's files:${problems}")
endif()
message(STATUS "resumed before the fold: report, trace, phases and JSON as the run never stopped")
