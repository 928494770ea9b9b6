# Installs the build in BUILD_DIR into the fresh prefix PREFIX, then requires
# bin/orvane there to print its version (VERSION) with status 0, the licence to be
# installed beside the documentation and the manual page in share/man/man1.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${log}")
endif()
if(NOT EXISTS ${PREFIX}/bin/orvane)
  message(FATAL_ERROR "no bin/orvane under ${PREFIX}:\n${log}")
endif()
if(NOT EXISTS ${PREFIX}/share/doc/orvane/LICENSE)
  message(FATAL_ERROR "no share/doc/orvane/LICENSE under ${PREFIX}:\n${log}")
endif()
if(NOT EXISTS ${PREFIX}/share/man/man1/orvane.1.gz)
  message(FATAL_ERROR "no share/man/man1/orvane.1.gz under ${PREFIX}:\n${log}")
endif()
if(EXISTS ${PREFIX}/share/doc/orvane/copyright)
  message(FATAL_ERROR "the Debian copyright file is for the package only:\n${log}")
endif()
execute_process(COMMAND ${PREFIX}/bin/orvane --version
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "orvane ${VERSION}\n" OR NOT err STREQUAL "")
  message(FATAL_ERROR "installed orvane --version: status ${rc}, output '${out}', errors '${err}'")
endif()
file(REMOVE_RECURSE ${PREFIX})
