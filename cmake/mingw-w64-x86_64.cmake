# SPDX-License-Identifier: MIT
# Cross-build for 64-bit Windows (x86_64-w64-mingw32), tests under wine.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KOLPACK_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
