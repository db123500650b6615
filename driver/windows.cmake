# SPDX-License-Identifier: MIT
# koldemo.exe: a GUI-subsystem program (no console, no window of its own)
# whose import table binds the two operations of kolpack.dll by ordinal
# alone, so the loader binds them at start and refuses to start the program
# without the DLL. Included from this folder's CMakeLists.txt on Windows.
add_executable(koldemo WIN32
  src/koldemo_main.cpp
  src/win32_main.cpp)
target_link_libraries(koldemo PRIVATE kolpack_by_ordinal user32)
