# SPDX-License-Identifier: MIT
# koldemo.exe: a GUI-subsystem program (no console, no window of its own)
# whose import table binds the two operations of kolpack.dll by ordinal
# alone, so the loader binds them at start and refuses to start the program
# without the DLL. Included from this folder's CMakeLists.txt on Windows.
add_executable(koldemo WIN32
  src/koldemo_main.cpp
  src/win32_main.cpp)
target_link_libraries(koldemo PRIVATE kolpack_by_ordinal user32)

if(BUILD_TESTING AND KOLPACK_BUILD_TESTS)
  # The Windows image tables: the DLL's exports with their ordinals, and
  # koldemo's imports of them by ordinal only.
  find_program(KOLPACK_OBJDUMP NAMES ${CMAKE_OBJDUMP} x86_64-w64-mingw32-objdump REQUIRED)
  add_test(NAME windows_image_tables
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${KOLPACK_OBJDUMP}
            -DLIBRARY=$<TARGET_FILE:kolpack> -DPROGRAM=$<TARGET_FILE:koldemo>
            -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/windows/check_image_tables.cmake)

  # koldemo.exe run under wine on a virtual display: each box is found by
  # its caption, read, photographed and closed with the Return key.
  add_executable(box_text tests/windows/box_text.cpp)
  add_test(NAME koldemo_windows_boxes
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/windows/boxes_test.sh
            $<TARGET_FILE:koldemo> $<TARGET_FILE:kolpack> $<TARGET_FILE:box_text>
            ${CMAKE_CURRENT_BINARY_DIR}/screenshots
            ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh ${CMAKE_BINARY_DIR}/wine-prefix)
  set_tests_properties(koldemo_windows_boxes PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
endif()
