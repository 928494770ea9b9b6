# The file options of PROGRAM (orvane.exe) as they apply on Windows, run
# through EMULATOR in the folder DIR (made afresh): names outside every ANSI
# code page and longer than 260 characters; names Windows reads as devices;
# whole files or none; one writer per file. REFERENCE is the report of seed 1's 5 + 5-step run.
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
set(short --seed 1 --boot-steps 5 --extended-steps 5)
file(READ "${REFERENCE}" reference)

set(problems "")
function(check_run name)
  cmake_parse_arguments(C "" "STATUS;ERR_START;OUT_FILE" "ARGS" ${ARGN})
  if(NOT C_OUT_FILE)
    set(C_OUT_FILE "${DIR}/stdout")
  endif()
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${C_ARGS} WORKING_DIRECTORY "${DIR}"
                  OUTPUT_FILE "${C_OUT_FILE}" ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc STREQUAL C_STATUS)
    string(APPEND problems "\n  ${name}: status ${rc}, expected ${C_STATUS} (${err})")
  endif()
  if(DEFINED C_ERR_START)
    string(FIND "${err}" "${C_ERR_START}" at)
    if(NOT at EQUAL 0)
      string(APPEND problems "\n  ${name}: standard error [${err}] does not start with [${C_ERR_START}]")
    endif()
  endif()
  set(problems "${problems}" PARENT_SCOPE)
endfunction()

function(expect_text name path want)
  set(got "")
  if(EXISTS "${path}")
    file(READ "${path}" got)
  endif()
  if(NOT got STREQUAL want)
    string(APPEND problems "\n  ${name}: ${path} holds [${got}], expected [${want}]")
  endif()
  set(problems "${problems}" PARENT_SCOPE)
endfunction()

# A folder whose name no ANSI code page holds, and a path of more than 260
# characters (six folders of 50, and a name no ANSI code page holds).
set(jp "${DIR}/データ")
file(MAKE_DIRECTORY "${jp}")
set(long "${DIR}")
foreach(i RANGE 1 6)
  string(REPEAT "${i}" 50 part)
  string(APPEND long "/${part}")
endforeach()
file(MAKE_DIRECTORY "${long}")
string(LENGTH "${long}/出力.out" length)
if(length LESS_EQUAL 260)
  string(APPEND problems "\n  the long path has only ${length} characters")
endif()
check_run("non-ASCII and long names" ARGS ${short} --output "${long}/出力.out" --json "${jp}/run.json"
          --trace "${long}/t.csv" STATUS 0)
expect_text("non-ASCII and long names" "${long}/出力.out" "${reference}")
foreach(path "${jp}/run.json" "${long}/t.csv")
  if(NOT EXISTS "${path}" OR EXISTS "${path}.part")
    string(APPEND problems "\n  ${path} missing, or its .part file left")
  endif()
endforeach()

# Whole files or none, one writer per file (names relative to DIR, the
# current folder, so that they are not cut in the error lines).
file(WRITE "${DIR}/x" "old\n")
file(CREATE_LINK "${DIR}/x" "${DIR}/hard")
check_run("a file that cannot be opened" ARGS ${short} --trace x --json no/r.json
          STATUS 2 ERR_START "orvane: --json: folder 'no' does not exist\n")
check_run("the same file twice" ARGS ${short} --trace x --json ./X
          STATUS 2 ERR_START "orvane: --trace and --json name the same file './X'")
check_run("a hard link" ARGS ${short} --trace x --phases "${DIR}/hard"
          STATUS 2 ERR_START "orvane: --trace and --phases name the same file")
expect_text("files left as they were" "${DIR}/x" "old\n")
file(GLOB parts "${DIR}/*.part")
if(parts)
  string(APPEND problems "\n  temporary files left: ${parts}")
endif()
check_run("standard output's file" ARGS ${short} --json y OUT_FILE "${DIR}/y"
          STATUS 2 ERR_START "orvane: --json names the file standard output goes to, 'y'")

# Names whose last component Windows reads as a device (the stem before the
# first dot, without its trailing spaces, in any case, in any folder): each
# refused before anything runs, naming the device, with nothing made. Each
# row: the option, the name, the device.
file(GLOB before RELATIVE "${DIR}" "${DIR}/*")
foreach(row "--json|aux.json|AUX" "--trace|Com1.csv|COM1" "-o|prn.txt|PRN" "--phases|dir/NUL.txt|NUL"
            "--json|con|CON" "--trace|lpt9.x.y|LPT9" "--json|aux .json|AUX" "--trace|NUL.|NUL"
            "--json|COM¹.txt|COM¹" "--json|LPT³|LPT³" "--trace|c:lpt1|LPT1")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 option)
  list(GET row 1 name)
  list(GET row 2 device)
  set(named "${option}")
  if(option STREQUAL "-o")
    set(named "--output")  # the line names an option by its long name
  endif()
  check_run("${option} ${name}" ARGS ${short} ${option} "${name}" STATUS 2
            ERR_START "orvane: ${named} '${name}': names the Windows device ${device} (write '\\\\.\\${device}' to mean the device)\n")
endforeach()
file(GLOB after RELATIVE "${DIR}" "${DIR}/*")
if(NOT after STREQUAL before)
  string(APPEND problems "\n  the refused names left files: [${after}], before [${before}]")
endif()
# NUL alone, in any case, is the null device, and the device namespace means
# the device; names that only begin like a device's are files.
check_run("NUL and \\\\.\\NUL" ARGS ${short} --trace auxiliary.json --json NUL -o "\\\\.\\NUL" STATUS 0)
check_run("nul" ARGS ${short} --phases com10.csv -o nul STATUS 0)
foreach(name auxiliary.json com10.csv)
  if(NOT EXISTS "${DIR}/${name}" OR EXISTS "${DIR}/${name}.part")
    string(APPEND problems "\n  ${name} missing, or its .part file left")
  endif()
endforeach()

if(problems)
  message(FATAL_ERROR "${problems}")
endif()
message(STATUS "file names, device names, whole files and one writer per file: as expected")
