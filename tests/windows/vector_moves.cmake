# Requires that none of FILES (Windows programs) holds an aligned vector move
# with a 256- or 512-bit register (vmovaps, vmovapd, vmovdqa, vmovdqa32,
# vmovdqa64, and the non-temporal forms, which need alignment too), as
# disassembled by OBJDUMP.
#
# Why: Windows x64 keeps the stack aligned to 16 bytes, and GCC does not
# realign it for 32- and 64-byte spills, so an aligned move of a ymm or zmm
# register to or from the stack faults when the slot is misaligned. The
# build has the assembler write every aligned vector move in its unaligned
# form (-muse-unaligned-vector-move); finding none, even between registers,
# shows that this is in effect for every function, whatever the compiler
# chose, and so that no such move touches memory.
set(pattern "(vmovap[sd]|vmovdqa(32|64)?|vmovntp[sd]|vmovntdqa?)[ \t][^\n]*%[yz]mm")
set(total 0)
foreach(file ${FILES})
  execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${file}
                  OUTPUT_VARIABLE dis RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} failed on ${file}")
  endif()
  string(REGEX MATCHALL "[^\n]*${pattern}[^\n]*" found "${dis}")
  list(LENGTH found n)
  string(REGEX MATCHALL "\n[ \t]*[0-9a-f]+:[ \t]+v[^\n]*%[yz]mm" vector "${dis}")
  list(LENGTH vector nv)
  message(STATUS "${file}: ${nv} instructions on ymm/zmm registers, ${n} aligned moves")
  if(n GREATER 0)
    list(SUBLIST found 0 5 first)
    string(REPLACE ";" "\n" first "${first}")
    message(SEND_ERROR "${file}: ${n} aligned vector moves with ymm/zmm registers, e.g.:\n${first}")
  endif()
  if(nv EQUAL 0)
    message(SEND_ERROR "${file}: no ymm/zmm code at all: the check would see nothing")
  endif()
endforeach()
