# cmake -DSOURCE_DIR=DIR -DOUT=DIR -DVERSION=V -DGROFF=PATH -P windows_docs.cmake
#
# The text files of the Windows zip, in OUT: orvane.txt (the manual page
# typeset by groff as plain ASCII, so that every option reads and copies as
# typed; with register W set, which trades the page's Linux-only passages,
# such as ulimit and /usr/share/doc, for Windows' own), README.txt (doc/README-windows.txt with the version filled in) and
# LICENSE.txt, each with Windows' "\r\n" line ends.
cmake_minimum_required(VERSION 3.25)  # "@VERSION@" below is text, not a variable
function(windows_text name text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${OUT}/${name}" "${text}")
endfunction()

file(MAKE_DIRECTORY "${OUT}")
execute_process(COMMAND "${GROFF}" -man -rW1 -Tascii -P-cbou "${SOURCE_DIR}/doc/orvane.1"
                OUTPUT_VARIABLE manual ERROR_VARIABLE problems RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT problems STREQUAL "")
  message(FATAL_ERROR "groff on doc/orvane.1: status ${status}\n${problems}")
endif()
windows_text(orvane.txt "${manual}")
file(READ "${SOURCE_DIR}/doc/README-windows.txt" readme)
string(REPLACE "@VERSION@" "${VERSION}" readme "${readme}")
windows_text(README.txt "${readme}")
file(READ "${SOURCE_DIR}/LICENSE" licence)
windows_text(LICENSE.txt "${licence}")
