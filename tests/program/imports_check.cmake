# Reads the dynamic imports of PROGRAM with NM (nm -D) and fails when it
# imports a transcendental function from the C library: the program's results
# must not depend on the library's last bits. Prints "SKIPPED: ..." (which the
# test treats as a skip) where nm is missing or the program has no dynamic
# imports (a static build).
#
# Allowed, and documented in src/xmath/xmath.h:
#   sin, cos, sincos  sincos's fallback for |x| >= 105414350, inf and NaN,
#                     which no run reaches (GCC may join the two calls).
# fma is forbidden too: the emulation is exact for every operand by itself.
cmake_minimum_required(VERSION 3.25)
set(allowed sin cos sincos)
set(forbidden_re
    "^(__)?(a?(sin|cos|tan)h?|atan2|sincos|exp(2|10|m1)?|log(2|10|1p|b)?|pow|cbrt|hypot|erfc?|[lt]gamma|gamma|[jy][01n]|fma)(f|l|f32|f64|f128|f32x|f64x)?(_finite)?$")

if(NOT NM OR NOT EXISTS "${NM}")
  message("SKIPPED: no nm to read the imports with")
  return()
endif()
execute_process(COMMAND ${NM} -D ${PROGRAM} OUTPUT_VARIABLE out ERROR_VARIABLE err
                RESULT_VARIABLE rc)
string(REGEX MATCHALL "[ \t]U [^\n]+" imports "${out}")
if(NOT rc EQUAL 0 OR NOT imports)
  message("SKIPPED: ${PROGRAM} has no dynamic imports to read (a static build?): ${err}")
  return()
endif()

set(bad "")
set(seen "")
foreach(line IN LISTS imports)
  string(REGEX REPLACE "^[ \t]U ([^@ \t]+).*" "\\1" name "${line}")
  list(APPEND seen ${name})
  if(name MATCHES "${forbidden_re}" AND NOT name IN_LIST allowed)
    list(APPEND bad ${name})
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "${PROGRAM} imports math the results would depend on: ${bad}")
endif()
list(JOIN seen " " seen)
message("imports: ${seen}")
