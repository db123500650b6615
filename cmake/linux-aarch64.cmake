# SPDX-License-Identifier: MIT
# Cross-build for 64-bit Arm Linux (g++-aarch64-linux-gnu), tests under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KOLPACK_CROSS_TRIPLE aarch64-linux-gnu)
set(KOLPACK_QEMU_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
