# The manual page and the release files: the Debian package, and on Windows
# the zip.
#
# `cpack --preset deb`, after the release build, makes
# orvane_<version>-1_<arch>.deb in build/release: /usr/bin/orvane (stripped),
# the manual page gzipped in /usr/share/man/man1 and the licence as
# /usr/share/doc/orvane/copyright in Debian's machine-readable form beside
# the package's changelog.Debian.gz, with the
# package's dependencies worked out by dpkg-shlibdeps (dpkg-dev and file:
# `scripts/install-deps --deb`).
#
# `cpack --preset windows-zip`, after the windows build, makes
# orvane-<version>-win64.zip in build/windows: one folder holding orvane.exe
# (static, stripped), the manual page as plain text, the licence and a
# README for Windows users, the text files with Windows' line ends, and
# seed-1.out, the output of `orvane --seed 1` byte for byte (tests/data's
# reference), against which a user checks a run with fc /b.
#
# Both are the same bytes from every build of one commit, wherever and
# whenever it is built: every time stamp in them is the commit's time
# (SOURCE_DATE_EPOCH, which CPack's archives honour), the compiler writes the
# source folder as "." into the program (-ffile-prefix-map: the assertion
# messages' file names and the debug information), and a Windows program
# carries no link time.

# The time of the last commit, or SOURCE_DATE_EPOCH when the environment sets
# it; in a tree without git (a source tarball, whose files carry the commit's
# time) the time of CMakeLists.txt.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ORVANE_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  set(ORVANE_SOURCE_DATE_EPOCH "")
  find_program(ORVANE_GIT git)
  if(ORVANE_GIT AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(COMMAND ${ORVANE_GIT} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE ORVANE_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET RESULT_VARIABLE _git_status)
    if(NOT _git_status EQUAL 0)
      set(ORVANE_SOURCE_DATE_EPOCH "")
    endif()
  endif()
  if(NOT ORVANE_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/CMakeLists.txt ORVANE_SOURCE_DATE_EPOCH "%s" UTC)
  endif()
endif()
set(_epoch_config ${CMAKE_CURRENT_BINARY_DIR}/CPackEpoch.cmake)
file(WRITE ${_epoch_config} "set(ENV{SOURCE_DATE_EPOCH} \"${ORVANE_SOURCE_DATE_EPOCH}\")\n")
set(CPACK_PROJECT_CONFIG_FILE ${_epoch_config})

set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VENDOR "The orvane developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)  # release files ship stripped programs
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ring lattice of coupled phase oscillators, repeatable by seed")
set(CPACK_PACKAGE_DESCRIPTION
    "orvane simulates a ring lattice of coupled phase oscillators whose amplitudes
are kept in part as multiword binary floating-point numbers. It brings up
4096 instances of 4 slots, runs a paced boot phase, folds the lattice to twice
its size, evolves it further and prints its reports as it goes.

The output is a function of the seed alone: orvane --seed N prints the same
bytes on every run and every machine, since the program computes its own
sines, cosines and exponentials to the same last bit everywhere.")

if(WIN32)
  # The zip for Windows: everything at the top of one folder, the text files
  # with "\r\n" (cmd.exe's type and every editor show them as meant).
  find_program(ORVANE_GROFF groff REQUIRED)
  set(_win_docs ${CMAKE_CURRENT_BINARY_DIR}/windows-docs)
  set(_win_texts ${_win_docs}/orvane.txt ${_win_docs}/README.txt ${_win_docs}/LICENSE.txt)
  add_custom_command(
    OUTPUT ${_win_texts}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUT=${_win_docs}
            -DVERSION=${PROJECT_VERSION} -DGROFF=${ORVANE_GROFF}
            -P ${PROJECT_SOURCE_DIR}/cmake/windows_docs.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/orvane.1 ${PROJECT_SOURCE_DIR}/doc/README-windows.txt
            ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/cmake/windows_docs.cmake
    COMMENT "Windows text files: the manual, the README and the licence" VERBATIM)
  add_custom_target(orvane_windows_docs ALL DEPENDS ${_win_texts})
  install(FILES ${_win_texts} DESTINATION . COMPONENT windows)
  # The reference keeps its "\n" line ends: it is compared byte for byte with
  # what the program writes, which has them on Windows too.
  install(FILES ${PROJECT_SOURCE_DIR}/tests/data/seed-1.out DESTINATION . COMPONENT windows)
  set(CPACK_PACKAGE_FILE_NAME orvane-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL Unspecified windows)
else()
  # The manual page and the package's changelog, gzipped as Debian installs
  # them (-n: no name or time in the header, so the same text makes the same
  # bytes). Every install gets the manual page; the changelog is the package's.
  find_program(ORVANE_GZIP gzip REQUIRED)
  set(_gzipped "")
  foreach(doc orvane.1 orvane-python.3 changelog.Debian)
    set(_copy ${CMAKE_CURRENT_BINARY_DIR}/${doc})
    add_custom_command(OUTPUT ${_copy}.gz
                       COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/doc/${doc} ${_copy}
                       COMMAND ${ORVANE_GZIP} -9nf ${_copy}
                       DEPENDS ${PROJECT_SOURCE_DIR}/doc/${doc}
                       COMMENT "Compressing doc/${doc}" VERBATIM)
    list(APPEND _gzipped ${_copy}.gz)
  endforeach()
  add_custom_target(orvane_docs ALL DEPENDS ${_gzipped})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT debian EXCLUDE_FROM_ALL)

  # The licence in Debian's copyright format, made from LICENSE so that the text
  # is written once. Only the package installs it (component "debian", left out
  # of a plain `cmake --install`, which installs LICENSE itself instead).
  # doc/changelog.Debian's first entry names the package's version (the
  # package check compares them).
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE _licence)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" _ "${_licence}")
  set(_holder "${CMAKE_MATCH_1}")
  string(FIND "${_licence}" "Permission is hereby granted" _at)
  string(SUBSTRING "${_licence}" ${_at} -1 _terms)
  string(STRIP "${_terms}" _terms)
  string(REGEX REPLACE "\n\n" "\n.\n" _terms "${_terms}")  # a paragraph break is " ."
  string(REGEX REPLACE "\n" "\n " _terms "${_terms}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/copyright
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: orvane\n"
       "\n"
       "Files: *\n"
       "Copyright: ${_holder}\n"
       "License: Expat\n"
       " ${_terms}\n")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT debian EXCLUDE_FROM_ALL)

  set(ORVANE_DEB_MAINTAINER "The orvane developers <orvane@example.org>" CACHE STRING
      "The Maintainer field of the Debian package")

  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # One package of the program, its manual page and the Debian copyright file
  # and changelog; LICENSE (component "licence") stays out.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  if(NOT ORVANE_PYTHON)
    set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
    set(CPACK_COMPONENTS_ALL Unspecified debian)
  else()
    # The build with the Python module makes two packages in one run: orvane
    # as above, and python3-orvane with the module (component "python", in
    # Debian's dist-packages) and its own copyright file and changelog, as
    # every Debian package carries them in /usr/share/doc/<package>/. The
    # module holds the whole engine, so it needs the Python it was built for,
    # NumPy and xarray, not the program.
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/python3-orvane COMPONENT python_debian EXCLUDE_FROM_ALL)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orvane-python.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
            COMPONENT python)
    set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
    set(CPACK_COMPONENTS_ALL Unspecified debian python python_debian)
    set(CPACK_COMPONENT_UNSPECIFIED_GROUP program)
    set(CPACK_COMPONENT_DEBIAN_GROUP program)
    set(CPACK_COMPONENT_PYTHON_GROUP python)
    set(CPACK_COMPONENT_PYTHON_DEBIAN_GROUP python)
    set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME orvane)
    # CPack puts the one summary before every package's description: each
    # package's own summary goes in its description instead.
    set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
    unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-orvane)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
    set(_py "${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}")
    math(EXPR _py_next "${Python3_VERSION_MINOR} + 1")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
        "python3 (>= ${_py}~), python3 (<< ${Python3_VERSION_MAJOR}.${_py_next}), python3-numpy, python3-xarray")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-netcdf4 | python3-h5netcdf, python3-matplotlib")
    set(CPACK_DEBIAN_PYTHON_DESCRIPTION
        "Python module of orvane: phase oscillator runs as NumPy and xarray data
orvane.run(seed=...) runs the simulation the orvane program runs, in the
calling process, and returns its report (the program's output, byte for
byte), its trace and phases as NumPy arrays, its JSON record as a dict and
an xarray Dataset; orvane.ensemble(seeds) runs many seeds on several threads
and joins them along a seed dimension, ready for NetCDF. The module holds
the whole engine and needs neither the program nor a compiler.")
  endif()

  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # name_version-release_arch.deb
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVANE_DEB_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION science)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
endif()
include(CPack)
