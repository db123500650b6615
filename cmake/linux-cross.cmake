# SPDX-License-Identifier: MIT
# Cross-build for another Linux processor with Debian's cross compilers
# (g++-<triple>), run on the build machine under qemu-user. Included by the
# per-processor toolchain files, which set KOLPACK_CROSS_TRIPLE and
# CMAKE_SYSTEM_PROCESSOR first.
#
# This build keeps the portable code paths honest: a processor without the
# x86-64 walk kernels, and on s390x the other byte order.
set(CMAKE_SYSTEM_NAME Linux)

find_program(CMAKE_C_COMPILER NAMES ${KOLPACK_CROSS_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KOLPACK_CROSS_TRIPLE}-g++ REQUIRED)

# Debian's cross libraries live under /usr/<triple>.
set(KOLPACK_CROSS_SYSROOT /usr/${KOLPACK_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${KOLPACK_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and the test discovery start every program through qemu, which finds
# the target's loader and libraries under the sysroot.
find_program(KOLPACK_QEMU NAMES qemu-${KOLPACK_QEMU_ARCH} qemu-${KOLPACK_QEMU_ARCH}-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KOLPACK_QEMU} -L ${KOLPACK_CROSS_SYSROOT})

# GoogleTest built from source with this toolchain.
set(GTest_DIR ${CMAKE_CURRENT_LIST_DIR}/cross-gtest CACHE PATH "")
