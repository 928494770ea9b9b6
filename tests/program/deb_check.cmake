# Inspects the Debian package that `cpack --preset deb` made in BUILD_DIR:
#
#   cmake -DBUILD_DIR=build/release -P tests/program/deb_check.cmake
#
# Its name agrees with its control fields; the control fields are those a
# Debian package needs (dependencies from dpkg-shlibdeps, a short and a long
# description); it holds exactly the program, the gzipped manual page, the
# copyright file and the changelog (whose first entry is the package's
# version), owned by root with Debian's modes; the program in it is
# stripped and prints the package's version; the manual page is
# doc/orvane.1 and groff finds nothing to warn about in it. Prints the fields
# and the file list.
cmake_minimum_required(VERSION 3.25)
get_filename_component(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(problems "")
macro(problem text)
  string(APPEND problems "\n  ${text}")
endmacro()
function(run out)  # run(<var> command...): its standard output; fails on a bad status
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE o ERROR_VARIABLE e RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}: status ${rc}\n${e}")
  endif()
  set(${out} "${o}" PARENT_SCOPE)
endfunction()

# The package the build's packaging settings name.
if(NOT EXISTS "${BUILD_DIR}/CPackConfig.cmake")
  message(FATAL_ERROR "no CPackConfig.cmake in '${BUILD_DIR}': configure with cmake --preset release")
endif()
include("${BUILD_DIR}/CPackConfig.cmake")
run(host_arch dpkg --print-architecture)
string(STRIP "${host_arch}" host_arch)
set(PACKAGE "${BUILD_DIR}/${CPACK_PACKAGE_NAME}_${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}_${host_arch}.deb")
if(NOT EXISTS "${PACKAGE}")
  message(FATAL_ERROR "no package '${PACKAGE}': run cpack --preset deb first")
endif()

# The name: package_version_architecture.deb.
get_filename_component(name "${PACKAGE}" NAME)
if(NOT name MATCHES "^([a-z0-9.+-]+)_([^_]+)_([a-z0-9-]+)\\.deb$")
  message(FATAL_ERROR "'${name}' is not named package_version_architecture.deb")
endif()
set(name_package ${CMAKE_MATCH_1})
set(name_version ${CMAKE_MATCH_2})
set(name_arch ${CMAKE_MATCH_3})

# The control fields.
run(control dpkg-deb -f "${PACKAGE}")
message("${name}:\n${control}")
foreach(field Package Version Architecture Maintainer Section Priority Depends Installed-Size)
  run(value dpkg-deb -f "${PACKAGE}" ${field})
  string(STRIP "${value}" value)
  string(REPLACE "-" "_" var "f_${field}")
  set(${var} "${value}")
endforeach()
if(NOT f_Package STREQUAL "orvane" OR NOT name_package STREQUAL f_Package)
  problem("Package '${f_Package}' (file name: '${name_package}'), expected orvane")
endif()
if(NOT f_Version MATCHES "^[0-9][0-9.]*-[0-9]+$" OR NOT name_version STREQUAL f_Version)
  problem("Version '${f_Version}' (file name: '${name_version}'): expected upstream-revision")
endif()
if(NOT f_Architecture STREQUAL host_arch OR NOT name_arch STREQUAL f_Architecture)
  problem("Architecture '${f_Architecture}' (file name: '${name_arch}'), expected ${host_arch}")
endif()
if(NOT f_Maintainer MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
  problem("Maintainer '${f_Maintainer}' is not 'Name <address>'")
endif()
if(NOT f_Section STREQUAL "science" OR NOT f_Priority STREQUAL "optional")
  problem("Section '${f_Section}', Priority '${f_Priority}': expected science, optional")
endif()
# dpkg-shlibdeps gives each shared library's package with the least version
# whose symbols the program uses.
if(NOT f_Depends MATCHES "(^|, )libc6 \\(>= [0-9][0-9.]*\\)(,|$)")
  problem("Depends '${f_Depends}' has no versioned libc6")
endif()
string(REPLACE ", " ";" depends "${f_Depends}")
foreach(d IN LISTS depends)
  if(NOT d MATCHES "^[a-z0-9.+-]+ \\(>= [^)]+\\)$")
    problem("dependency '${d}' is not versioned as dpkg-shlibdeps writes it")
  endif()
endforeach()
if(NOT f_Installed_Size MATCHES "^[0-9]+$")
  problem("Installed-Size '${f_Installed_Size}'")
endif()
# Description: a short line, then a long description, each of its lines
# indented by one blank (" ." for an empty line).
run(description dpkg-deb -f "${PACKAGE}" Description)
string(REGEX REPLACE "\n$" "" description "${description}")
string(REPLACE "\n" ";" lines "${description}")
list(POP_FRONT lines short)
string(LENGTH "${short}" short_length)
list(LENGTH lines long_lines)
if(short_length EQUAL 0 OR short_length GREATER 80 OR short MATCHES "^(orvane|[Aa]n? |[Tt]he )")
  problem("short description '${short}': 1 to 80 characters, not starting with the name or an article")
endif()
if(long_lines LESS 2)
  problem("no long description")
endif()
foreach(l IN LISTS lines)
  if(NOT l MATCHES "^ [^ ]")
    problem("long description line '${l}' is not indented by one blank")
  endif()
endforeach()

# The file list: exactly these entries, owned by root, with Debian's modes.
run(listing dpkg-deb -c "${PACKAGE}")
message("${listing}")
set(expected
  "drwxr-xr-x root/root ./usr/"
  "drwxr-xr-x root/root ./usr/bin/"
  "-rwxr-xr-x root/root ./usr/bin/orvane"
  "drwxr-xr-x root/root ./usr/share/"
  "drwxr-xr-x root/root ./usr/share/doc/"
  "drwxr-xr-x root/root ./usr/share/doc/orvane/"
  "-rw-r--r-- root/root ./usr/share/doc/orvane/copyright"
  "-rw-r--r-- root/root ./usr/share/doc/orvane/changelog.Debian.gz"
  "drwxr-xr-x root/root ./usr/share/man/"
  "drwxr-xr-x root/root ./usr/share/man/man1/"
  "-rw-r--r-- root/root ./usr/share/man/man1/orvane.1.gz")
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" entries "${listing}")
set(got "")
foreach(e IN LISTS entries)
  # mode owner size date time path
  if(e MATCHES "^([^ ]+) ([^ ]+) +[0-9]+ [^ ]+ [^ ]+ (.+)$" AND NOT CMAKE_MATCH_3 STREQUAL "./")
    list(APPEND got "${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3}")
  endif()
endforeach()
list(SORT got)
list(SORT expected)
if(NOT got STREQUAL expected)
  string(REPLACE ";" "\n    " g "${got}")
  problem("file list:\n    ${g}")
endif()

# What the files hold.
string(RANDOM LENGTH 8 tag)
get_filename_component(package_dir "${PACKAGE}" DIRECTORY)
set(root "${package_dir}/deb-check-${tag}")
file(REMOVE_RECURSE "${root}")
run(_ dpkg-deb -x "${PACKAGE}" "${root}")
execute_process(COMMAND "${root}/usr/bin/orvane" --version OUTPUT_VARIABLE version RESULT_VARIABLE rc)
string(REGEX REPLACE "-[0-9]+$" "" upstream "${f_Version}")
if(NOT rc EQUAL 0 OR NOT version STREQUAL "orvane ${upstream}\n")
  problem("usr/bin/orvane --version: status ${rc}, '${version}', expected 'orvane ${upstream}'")
endif()
run(kind file -b "${root}/usr/bin/orvane")
if(NOT kind MATCHES "ELF" OR kind MATCHES "not stripped")
  problem("usr/bin/orvane is not a stripped program: ${kind}")
endif()
run(page gzip -dc "${root}/usr/share/man/man1/orvane.1.gz")
file(READ "${SOURCE_DIR}/doc/orvane.1" source_page)
if(NOT page STREQUAL source_page)
  problem("usr/share/man/man1/orvane.1.gz is not doc/orvane.1")
endif()
execute_process(COMMAND groff -man -ww -z -Tutf8 "${SOURCE_DIR}/doc/orvane.1"
                OUTPUT_VARIABLE o ERROR_VARIABLE warnings RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
  problem("groff on the manual page: status ${rc}\n${warnings}")
endif()
file(READ "${root}/usr/share/doc/orvane/copyright" copyright)
if(NOT copyright MATCHES "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n" OR
   NOT copyright MATCHES "\nFiles: \\*\nCopyright: [^\n]+\nLicense: Expat\n Permission is hereby granted")
  problem("usr/share/doc/orvane/copyright is not in Debian's copyright format:\n${copyright}")
endif()
run(changelog gzip -dc "${root}/usr/share/doc/orvane/changelog.Debian.gz")
if(NOT changelog MATCHES "^orvane \\(([^)]+)\\) [a-z-]+; urgency=[a-z]+\n")
  problem("changelog.Debian.gz does not start with an entry line")
elseif(NOT CMAKE_MATCH_1 STREQUAL f_Version)
  problem("changelog.Debian.gz's first entry is ${CMAKE_MATCH_1}, the package ${f_Version}")
endif()
file(REMOVE_RECURSE "${root}")

if(problems)
  message(FATAL_ERROR "${name}:${problems}")
endif()
message("${name}: ok")
