# SPDX-License-Identifier: MIT
# Cross-build for big-endian IBM Z Linux (g++-s390x-linux-gnu), tests under qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(KOLPACK_CROSS_TRIPLE s390x-linux-gnu)
set(KOLPACK_QEMU_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
