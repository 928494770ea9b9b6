# Cross build for Linux on another architecture with Debian's cross compiler
# g++-<triple>, where the configure preset sets ORVANE_CROSS_TRIPLE (e.g.
# aarch64-linux-gnu, riscv64-linux-gnu, s390x-linux-gnu). The programs are
# linked statically, so that qemu-user runs them without a root of that
# architecture; tests run through qemu-<architecture>.
if(NOT ORVANE_CROSS_TRIPLE)
  message(FATAL_ERROR "linux-cross.cmake: set ORVANE_CROSS_TRIPLE, e.g. aarch64-linux-gnu")
endif()
# try_compile projects read this file again and need the triple too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVANE_CROSS_TRIPLE)
string(REGEX REPLACE "-.*" "" _orvane_arch "${ORVANE_CROSS_TRIPLE}")

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${_orvane_arch})
set(CMAKE_CXX_COMPILER ${ORVANE_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${ORVANE_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${_orvane_arch})
