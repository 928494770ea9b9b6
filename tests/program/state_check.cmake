# Reads the symbol table of LIBRARY (objdump -t) and fails when an object of
# its own lies in a writable section (.data, .bss and their thread-local
# kinds): state that outlives a call and is shared by every run in the
# process. The allowed ones, each the system's and not a run's:
#   g_signals  the flag the signal handlers set (os/stop.cc)
#   g_pipes    the pipes a stop makes non-blocking, read by the handler (os/stop_posix.cc)
#   g_exiting  the handler's sign that the program has taken its last look at the flag
#   cpu        the CPU's features, read once and never written again, with its
#              initialisation guard (xmath/cpu_x86.cc)
# Tables the compiler places in .data.rel.ro are read-only once loaded.
execute_process(COMMAND ${OBJDUMP} -t -C ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -t ${LIBRARY} failed")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(bad "")
set(seen 0)
foreach(line IN LISTS lines)
  if(NOT line MATCHES " O (\\.data|\\.bss|\\.tdata|\\.tbss)[^ \t]*[ \t]")
    continue()
  endif()
  # (A sanitizer's own markers, __odr_asan.* and the like, are no state.)
  if(line MATCHES "\\.data\\.rel\\.ro|DW\\.ref\\.| __(odr_asan|asan|tsan|ubsan|sancov)")
    continue()
  endif()
  math(EXPR seen "${seen} + 1")
  if(line MATCHES "g_signals|g_pipes|g_exiting|cpu_has_features\\(char const\\*\\)::cpu")
    continue()
  endif()
  string(APPEND bad "\n  ${line}")
endforeach()
if(seen EQUAL 0)
  message(FATAL_ERROR "no object of ${LIBRARY} in a writable section: not the table this check reads?")
endif()
if(bad)
  message(FATAL_ERROR "state shared by every run in the process:${bad}")
endif()
message("writable objects: ${seen}, all allowed")
