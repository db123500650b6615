# SPDX-License-Identifier: MIT
# Cross-build for 32-bit Windows (i686-w64-mingw32), tests under 32-bit wine.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(KOLPACK_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
