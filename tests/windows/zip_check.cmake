# Checks the zip that `cpack --preset windows-zip` made in BUILD_DIR, as a user
# would meet it:
#
#   cmake -DBUILD_DIR=build/windows -P tests/windows/zip_check.cmake
#
# It holds one folder, orvane-<version>-win64, with exactly orvane.exe, the
# manual as text, the README and the licence, the text files with "\r\n" line
# ends, and seed-1.out, tests/data's reference byte for byte; the program in it is stripped and carries no link time (0, or the
# commit's time, SOURCE_DATE_EPOCH, that the strip writes). Unpacked into
# a fresh folder whose name is not ASCII, under wine: `orvane.exe --check`
# says "all match", and `orvane.exe --seed 1 --json <folder>/データ.json`
# prints the bytes of the zip's seed-1.out and writes a JSON document that
# names seed 1.
cmake_minimum_required(VERSION 3.25)
get_filename_component(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(problems "")
macro(problem text)
  string(APPEND problems "\n  ${text}")
endmacro()

get_filename_component(BUILD_DIR "${BUILD_DIR}" ABSOLUTE)
if(NOT EXISTS "${BUILD_DIR}/CPackConfig.cmake")
  message(FATAL_ERROR "no CPackConfig.cmake in '${BUILD_DIR}': configure with cmake --preset windows")
endif()
include("${BUILD_DIR}/CPackConfig.cmake")
set(ZIP "${BUILD_DIR}/${CPACK_PACKAGE_FILE_NAME}.zip")
if(NOT EXISTS "${ZIP}")
  message(FATAL_ERROR "no zip '${ZIP}': run cpack --preset windows-zip first")
endif()

# A fresh folder with a name outside every ANSI code page.
string(RANDOM LENGTH 8 tag)
set(dir "${BUILD_DIR}/zip-check-${tag}/データ")
file(MAKE_DIRECTORY "${dir}")
file(ARCHIVE_EXTRACT INPUT "${ZIP}" DESTINATION "${dir}")
file(GLOB_RECURSE entries RELATIVE "${dir}" LIST_DIRECTORIES true "${dir}/*")
list(SORT entries)
set(top "${CPACK_PACKAGE_FILE_NAME}")
set(want "${top};${top}/LICENSE.txt;${top}/README.txt;${top}/orvane.exe;${top}/orvane.txt;${top}/seed-1.out")
if(NOT entries STREQUAL want)
  problem("the zip holds '${entries}', expected '${want}'")
endif()
set(folder "${dir}/${top}")
# Every line feed comes after a carriage return. The files are ASCII, so in
# their hex every "0a" and "0d0a" starts on a byte (no byte of 0x80 or above
# could hold one across a boundary). file(READ) as text would drop the "\r".
foreach(text LICENSE.txt README.txt orvane.txt)
  if(EXISTS "${folder}/${text}")
    file(READ "${folder}/${text}" hex HEX)
    string(REGEX MATCHALL "0a" feeds "${hex}")
    string(REGEX MATCHALL "0d0a" crlf "${hex}")
    list(LENGTH feeds n_feeds)
    list(LENGTH crlf n_crlf)
    if(n_feeds EQUAL 0 OR NOT n_feeds EQUAL n_crlf OR hex MATCHES "^(..)*[89a-f].")
      problem("${text}: ${n_feeds} line feeds, ${n_crlf} of them after a carriage return (or not ASCII)")
    endif()
  endif()
endforeach()
# The reference that README.txt's fc /b compares a run with: the very bytes
# of tests/data/seed-1.out, "\n" line ends and all.
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${folder}/seed-1.out"
                "${SOURCE_DIR}/tests/data/seed-1.out" RESULT_VARIABLE differs)
if(differs)
  problem("seed-1.out is not tests/data/seed-1.out")
endif()
file(READ "${folder}/README.txt" readme)
if(NOT readme MATCHES "orvane ${CPACK_PACKAGE_VERSION} for Windows")
  problem("README.txt does not name version ${CPACK_PACKAGE_VERSION}")
endif()

# Stripped (no debug sections), and the time in its header is no link time:
# 0, or the commit's time (SOURCE_DATE_EPOCH) that the strip writes.
find_program(OBJDUMP x86_64-w64-mingw32-objdump)
if(OBJDUMP)
  execute_process(COMMAND ${OBJDUMP} -h "${folder}/orvane.exe" OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR headers MATCHES "\\.debug_")
    problem("orvane.exe is not stripped (or objdump cannot read it)")
  endif()
endif()
function(le32 out file offset)  # the little-endian 32-bit word at offset
  file(READ "${file}" hex OFFSET ${offset} LIMIT 4 HEX)
  string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" hex "${hex}")
  math(EXPR value "0x${hex}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()
le32(pe "${folder}/orvane.exe" 60)  # e_lfanew: where the PE header starts
math(EXPR at "${pe} + 8")           # its TimeDateStamp
le32(stamp "${folder}/orvane.exe" ${at})
include("${CPACK_PROJECT_CONFIG_FILE}")  # sets SOURCE_DATE_EPOCH as cpack had it
if(NOT stamp EQUAL 0 AND NOT stamp EQUAL "$ENV{SOURCE_DATE_EPOCH}")
  problem("orvane.exe carries the time ${stamp}, neither 0 nor the commit's $ENV{SOURCE_DATE_EPOCH}")
endif()

# The program as it lies in the unpacked folder, under wine.
set(run "${SOURCE_DIR}/scripts/wine-run")
execute_process(COMMAND ${run} "${folder}/orvane.exe" --check
                OUTPUT_VARIABLE check_out ERROR_VARIABLE check_err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT check_out MATCHES "\nall match\n$")
  problem("orvane.exe --check: status ${rc}\n${check_out}${check_err}")
endif()
set(json "${dir}/データ.json")
execute_process(COMMAND ${run} "${folder}/orvane.exe" --seed 1 --json "${json}"
                OUTPUT_FILE "${dir}/seed-1.out" ERROR_VARIABLE err RESULT_VARIABLE rc)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${dir}/seed-1.out" "${folder}/seed-1.out"
                RESULT_VARIABLE differs)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "" OR differs)
  problem("orvane.exe --seed 1: status ${rc}, output differs: ${differs}, stderr: ${err}")
endif()
if(NOT EXISTS "${json}")
  problem("orvane.exe --json did not write ${json}")
else()
  file(READ "${json}" doc)
  string(JSON seed ERROR_VARIABLE json_error GET "${doc}" seed)
  if(json_error OR NOT seed EQUAL 1)
    problem("${json} does not name seed 1: ${json_error}")
  endif()
endif()

if(problems)
  message(FATAL_ERROR "${ZIP}:${problems}\n(unpacked in ${dir})")
endif()
file(REMOVE_RECURSE "${BUILD_DIR}/zip-check-${tag}")
message("${ZIP}: ${entries}; --check all match, seed 1 the reference bytes, the JSON written")
