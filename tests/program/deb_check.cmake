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

# The Python module's package, which a build with the module makes in the
# same run: its fields, its files (the package in Debian's dist-packages and
# the two files every package has in /usr/share/doc), a stripped module, and
# the module itself, imported from the unpacked package by Debian's Python,
# runs a short run to the bytes of the command line's.
if(DEFINED CPACK_DEBIAN_PYTHON_PACKAGE_NAME)
  set(py_package "${CPACK_DEBIAN_PYTHON_PACKAGE_NAME}")
  set(PY_PACKAGE "${BUILD_DIR}/${py_package}_${f_Version}_${host_arch}.deb")
  if(NOT EXISTS "${PY_PACKAGE}")
    message(FATAL_ERROR "no package '${PY_PACKAGE}' beside '${name}'")
  endif()
  get_filename_component(py_name "${PY_PACKAGE}" NAME)
  run(py_control dpkg-deb -f "${PY_PACKAGE}")
  message("${py_name}:\n${py_control}")
  foreach(field Package Version Architecture Section Depends Recommends)
    run(value dpkg-deb -f "${PY_PACKAGE}" ${field})
    string(STRIP "${value}" value)
    set(p_${field} "${value}")
  endforeach()
  if(NOT p_Package STREQUAL "python3-orvane" OR NOT p_Version STREQUAL f_Version OR
     NOT p_Architecture STREQUAL host_arch OR NOT p_Section STREQUAL "python")
    problem("${py_name}: Package '${p_Package}', Version '${p_Version}', Architecture '${p_Architecture}', "
            "Section '${p_Section}': expected python3-orvane, ${f_Version}, ${host_arch}, python")
  endif()
  foreach(d "python3 \\(>= 3\\.[0-9]+~\\)" "python3 \\(<< 3\\.[0-9]+\\)" "python3-numpy" "python3-xarray"
            "libc6 \\(>= [0-9][0-9.]*\\)" "libstdc\\+\\+6 \\(>= [0-9][0-9.]*\\)")
    if(NOT p_Depends MATCHES "(^|, )${d}(,|$)")
      problem("${py_name}: Depends '${p_Depends}' lacks ${d}")
    endif()
  endforeach()
  if(NOT p_Recommends MATCHES "python3-netcdf4")
    problem("${py_name}: Recommends '${p_Recommends}' names no NetCDF reader")
  endif()
  run(listing dpkg-deb -c "${PY_PACKAGE}")
  message("${listing}")
  string(REGEX REPLACE "\n$" "" listing "${listing}")
  string(REPLACE "\n" ";" entries "${listing}")
  set(modules 0)
  set(sources "")
  foreach(e IN LISTS entries)
    if(NOT e MATCHES "^([^ ]+) ([^ ]+) +[0-9]+ [^ ]+ [^ ]+ (.+)$")
      problem("${py_name}: entry '${e}'")
      continue()
    endif()
    set(mode "${CMAKE_MATCH_1}")
    set(owner "${CMAKE_MATCH_2}")
    set(path "${CMAKE_MATCH_3}")
    if(NOT owner STREQUAL "root/root")
      problem("${py_name}: ${path} owned by ${owner}")
    endif()
    if(path MATCHES "/$")
      if(NOT mode STREQUAL "drwxr-xr-x" OR NOT "./usr/lib/python3/dist-packages/orvane/" MATCHES "^${path}"
         AND NOT "./usr/share/doc/python3-orvane/" MATCHES "^${path}" AND NOT "./usr/share/man/man3/" MATCHES "^${path}")
        problem("${py_name}: folder ${mode} ${path}")
      endif()
    elseif(path MATCHES "^\\./usr/lib/python3/dist-packages/orvane/([A-Za-z_]+\\.(py|pyi|typed))$")
      list(APPEND sources "${CMAKE_MATCH_1}")
      if(NOT mode STREQUAL "-rw-r--r--")
        problem("${py_name}: ${mode} ${path}")
      endif()
    elseif(path MATCHES "^\\./usr/lib/python3/dist-packages/orvane/_core\\.cpython-[0-9]+-[a-z0-9_-]+\\.so$")
      math(EXPR modules "${modules} + 1")
      set(module_path "${path}")
      if(NOT mode STREQUAL "-rw-r--r--")
        problem("${py_name}: ${mode} ${path} (a shared library is not executable)")
      endif()
    elseif(NOT (mode STREQUAL "-rw-r--r--" AND (path STREQUAL "./usr/share/doc/python3-orvane/copyright" OR
                                               path STREQUAL "./usr/share/doc/python3-orvane/changelog.Debian.gz" OR
                                               path STREQUAL "./usr/share/man/man3/orvane-python.3.gz")))
      problem("${py_name}: unexpected ${mode} ${path}")
    endif()
  endforeach()
  if(NOT modules EQUAL 1 OR NOT "__init__.py" IN_LIST sources OR NOT "dataset.py" IN_LIST sources OR
     NOT "_core.pyi" IN_LIST sources OR NOT "py.typed" IN_LIST sources)
    problem("${py_name}: expected one _core module, __init__.py, dataset.py, _core.pyi and py.typed; has ${sources}")
  endif()
  set(root "${package_dir}/deb-check-py-${tag}")
  file(REMOVE_RECURSE "${root}")
  run(_ dpkg-deb -x "${PY_PACKAGE}" "${root}")
  foreach(f copyright changelog.Debian.gz)
    file(SHA256 "${root}/usr/share/doc/python3-orvane/${f}" a)
    file(SHA256 "${BUILD_DIR}/${f}" b)
    if(NOT a STREQUAL b)
      problem("${py_name}: usr/share/doc/python3-orvane/${f} is not the one of orvane")
    endif()
  endforeach()
  run(page gzip -dc "${root}/usr/share/man/man3/orvane-python.3.gz")
  file(READ "${SOURCE_DIR}/doc/orvane-python.3" source_page)
  execute_process(COMMAND groff -man -ww -z -Tutf8 "${SOURCE_DIR}/doc/orvane-python.3"
                  OUTPUT_VARIABLE o ERROR_VARIABLE warnings RESULT_VARIABLE rc)
  if(NOT page STREQUAL source_page OR NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
    problem("${py_name}: usr/share/man/man3/orvane-python.3.gz is not doc/orvane-python.3, or groff warns: ${warnings}")
  endif()
  if(modules EQUAL 1)
    run(kind file -b "${root}/${module_path}")
    if(NOT kind MATCHES "ELF.*shared object" OR kind MATCHES "not stripped")
      problem("${py_name}: ${module_path} is not a stripped shared object: ${kind}")
    endif()
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "PYTHONPATH=${root}/usr/lib/python3/dist-packages" PYTHONDONTWRITEBYTECODE=1
            /usr/bin/python3 -c
            "import sys, orvane; r = orvane.run(seed=1, boot_steps=5, extended_steps=5); sys.stdout.buffer.write(r.report)"
    OUTPUT_VARIABLE report ERROR_VARIABLE err RESULT_VARIABLE rc)
  file(READ "${SOURCE_DIR}/tests/data/seed-1-boot5-ext5.out" expected_report)
  if(NOT rc EQUAL 0 OR NOT report STREQUAL expected_report)
    problem("${py_name}: orvane.run from the package: status ${rc}, ${err}\n${report}")
  endif()
  file(REMOVE_RECURSE "${root}")
  message("${py_name}: checked")
endif()

if(problems)
  message(FATAL_ERROR "${name}:${problems}")
endif()
message("${name}: ok")
