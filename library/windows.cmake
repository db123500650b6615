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

find_program(KOLPACK_DLLTOOL NAMES ${CMAKE_DLLTOOL} x86_64-w64-mingw32-dlltool REQUIRED)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # 32-bit: the functions are stdcall, so their symbols are LZSSPACKFILE@8
  # and so on, while kolpack.def exports the plain names. The linker binds
  # each plain name to its decorated symbol (the stdcall fix-up, quietly:
  # it is what is meant here).
  target_link_options(kolpack PRIVATE -Wl,--enable-stdcall-fixup)
  # The linker's own import library would name the plain symbols, which no
  # 32-bit caller's compiler asks for; it is replaced by one that maps the
  # decorated symbols onto the plain exports.
  set(KOLPACK_CALLER_DEF ${CMAKE_CURRENT_SOURCE_DIR}/kolpack-x86.def)
  set(KOLPACK_ORDINALS_DEF ${CMAKE_CURRENT_SOURCE_DIR}/kolpack-x86-ordinals.def)
  add_custom_command(TARGET kolpack POST_BUILD
    COMMAND ${KOLPACK_DLLTOOL} --input-def ${KOLPACK_CALLER_DEF} --kill-at
            --dllname kolpack.dll --output-lib $<TARGET_LINKER_FILE:kolpack>
    COMMENT "Import library of kolpack.dll for stdcall callers")
  set_property(TARGET kolpack APPEND PROPERTY LINK_DEPENDS ${KOLPACK_CALLER_DEF})
else()
  set(KOLPACK_ORDINALS_DEF ${CMAKE_CURRENT_SOURCE_DIR}/kolpack-ordinals.def)
endif()

# The library's own import library names every import; callers that must
# bind by ordinal alone, as koldemo does, link this one.
set(KOLPACK_ORDINALS_LIB ${CMAKE_CURRENT_BINARY_DIR}/libkolpack_ordinals.a)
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
