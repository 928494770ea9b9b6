# Cross build for Windows x86-64 with Debian's MinGW-w64 g++ 12, run under
# wine. The win32 thread model: the program has one thread and needs no
# thread library (the posix model would link winpthreads for nothing).
# Linked statically, so that orvane.exe needs only the DLLs of Windows itself.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-win32)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# GCC keeps the stack of Windows x64 aligned to 16 bytes only, but spills AVX
# and AVX-512 registers with aligned 32- and 64-byte moves, which fault on a
# misaligned slot. The assembler writes every aligned vector move as the
# unaligned form instead (same speed on aligned data, never a fault);
# tests/windows/check_vector_moves.cmake confirms none is left.
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
# The linker would write the link time into the program's header: none, so
# that two builds of one commit are the same bytes.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
