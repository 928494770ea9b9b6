# The manual page and the Debian package.
#
# `cpack --preset deb`, after the release build, makes
# orvane_<version>-1_<arch>.deb in build/release: /usr/bin/orvane (stripped),
# the manual page gzipped in /usr/share/man/man1 and the licence as
# /usr/share/doc/orvane/copyright in Debian's machine-readable form beside
# the package's changelog.Debian.gz, with the
# package's dependencies worked out by dpkg-shlibdeps (dpkg-dev and file:
# `scripts/install-deps --deb`).

# The manual page and the package's changelog, gzipped as Debian installs
# them (-n: no name or time in the header, so the same text makes the same
# bytes). Every install gets the manual page; the changelog is the package's.
find_program(ORVANE_GZIP gzip REQUIRED)
set(_gzipped "")
foreach(doc orvane.1 changelog.Debian)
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

set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VENDOR "The orvane developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)  # Debian ships stripped programs
# One package of the program, its manual page and the Debian copyright file
# and changelog; LICENSE (component "licence") stays out.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified debian)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # name_version-release_arch.deb
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVANE_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ring lattice of coupled phase oscillators, repeatable by seed")
set(CPACK_PACKAGE_DESCRIPTION
    "orvane simulates a ring lattice of coupled phase oscillators whose amplitudes
are kept in part as multiword binary floating-point numbers. It brings up
4096 instances of 4 slots, runs a paced boot phase, folds the lattice to twice
its size, evolves it further and prints its reports as it goes.

The output is a function of the seed alone: orvane --seed N prints the same
bytes on every run and every machine, since the program computes its own
sines, cosines and exponentials to the same last bit everywhere.")
include(CPack)
