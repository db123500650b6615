# SPDX-License-Identifier: MIT
# kolpack.dll and the import library that binds its callers by ordinal.
# Included from this folder's CMakeLists.txt when building for Windows.

# The module-definition file fixes the names and the ordinals; the C and C++
# runtimes are linked in (see the toolchain file), so the DLL needs nothing
# beside it but the system's own DLLs.
set(KOLPACK_DEF ${CMAKE_CURRENT_SOURCE_DIR}/kolpack.def)
target_sources(kolpack PRIVATE ${KOLPACK_DEF})
target_link_libraries(kolpack PRIVATE user32)
set_target_properties(kolpack PROPERTIES
  PREFIX ""
  OUTPUT_NAME kolpack
  LINK_DEPENDS ${KOLPACK_DEF})

# The library's own import library (made by the linker) names every import;
# callers that must bind by ordinal alone, as koldemo does, link this one.
set(KOLPACK_ORDINALS_DEF ${CMAKE_CURRENT_SOURCE_DIR}/kolpack-ordinals.def)
set(KOLPACK_ORDINALS_LIB ${CMAKE_CURRENT_BINARY_DIR}/libkolpack_ordinals.a)
find_program(KOLPACK_DLLTOOL NAMES ${CMAKE_DLLTOOL} x86_64-w64-mingw32-dlltool REQUIRED)
add_custom_command(OUTPUT ${KOLPACK_ORDINALS_LIB}
  COMMAND ${KOLPACK_DLLTOOL} --input-def ${KOLPACK_ORDINALS_DEF}
          --dllname kolpack.dll --output-lib ${KOLPACK_ORDINALS_LIB}
  DEPENDS ${KOLPACK_ORDINALS_DEF}
  COMMENT "Import library of kolpack.dll by ordinal")
add_custom_target(kolpack_ordinals_lib DEPENDS ${KOLPACK_ORDINALS_LIB})

add_library(kolpack_by_ordinal INTERFACE)
add_dependencies(kolpack_by_ordinal kolpack_ordinals_lib kolpack)
target_include_directories(kolpack_by_ordinal INTERFACE
  ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(kolpack_by_ordinal INTERFACE ${KOLPACK_ORDINALS_LIB})
