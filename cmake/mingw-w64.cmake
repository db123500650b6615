# SPDX-License-Identifier: MIT
# Cross-build for Windows with Debian's mingw-w64 toolchain. Included by the
# per-processor toolchain files, which set KOLPACK_MINGW_TRIPLE and
# CMAKE_SYSTEM_PROCESSOR first.
#
# The posix flavour of the compilers is used because it carries the full C++
# thread library; with the static runtime below, nothing of it has to be
# shipped beside the programs. Programs built here run on the build machine
# under wine, through cmake/wine-run.sh, so ctest can run the tests.
set(CMAKE_SYSTEM_NAME Windows)

find_program(CMAKE_C_COMPILER NAMES ${KOLPACK_MINGW_TRIPLE}-gcc-posix ${KOLPACK_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KOLPACK_MINGW_TRIPLE}-g++-posix ${KOLPACK_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KOLPACK_MINGW_TRIPLE}-windres)
find_program(CMAKE_DLLTOOL NAMES ${KOLPACK_MINGW_TRIPLE}-dlltool)
find_program(CMAKE_OBJDUMP NAMES ${KOLPACK_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${KOLPACK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes go into each binary, so kolpack.dll and koldemo.exe
# run from a folder that holds only them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The first argument is the prefix to use when WINEPREFIX is not set.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wine-prefix)

# GoogleTest built from source with this toolchain.
set(GTest_DIR ${CMAKE_CURRENT_LIST_DIR}/cross-gtest CACHE PATH "")
