# SPDX-License-Identifier: MIT
# Reads the PE tables of kolpack.dll (LIBRARY) and koldemo.exe (PROGRAM)
# with objdump -p (OBJDUMP) and fails unless
# - the DLL exports exactly LZSSPACKFILE @100, LZSSUNPACKFILE @200, WEP @201,
#   under those plain names (no stdcall-decorated LZSSPACKFILE@8 beside them);
# - koldemo is a GUI-subsystem program of the DLL's word size that imports from kolpack.dll exactly
#   ordinals 100 and 200, by ordinal, with no name;
# - neither file needs a DLL beyond the system's own (the runtimes are static).
cmake_minimum_required(VERSION 3.25)

function(dump file out)
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objdump -p failed on ${file}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The system DLLs that both files may import from, beside each other.
set(system_dlls "KERNEL32.dll;USER32.dll;msvcrt.dll")

function(check_dlls file text allowed)
  string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${text}")
  foreach(line IN LISTS lines)
    string(REPLACE "DLL Name: " "" name "${line}")
    string(STRIP "${name}" name)
    if(NOT name IN_LIST allowed)
      message(FATAL_ERROR "${file} imports from ${name}")
    endif()
  endforeach()
endfunction()

# --- the DLL's exports
dump(${LIBRARY} dll)
# PE32 (32-bit) or PE32+ (64-bit): the width of an import thunk.
if(dll MATCHES "Magic[ \t]+010b")
  set(magic 010b)
  set(thunk_zeros "0000")
elseif(dll MATCHES "Magic[ \t]+020b")
  set(magic 020b)
  set(thunk_zeros "000000000000")
else()
  message(FATAL_ERROR "${LIBRARY} is neither PE32 nor PE32+")
endif()
if(NOT dll MATCHES "Ordinal Base ([0-9]+)")
  message(FATAL_ERROR "no export table in ${LIBRARY}")
endif()
set(base ${CMAKE_MATCH_1})
# Live entries of the export address table: one per export.
string(REGEX MATCHALL "\\+base\\[ *[0-9]+\\]" slots "${dll}")
list(LENGTH slots slot_count)
if(NOT slot_count EQUAL 3)
  message(FATAL_ERROR "${LIBRARY} has ${slot_count} export addresses, not 3: ${slots}")
endif()
# The name table: each name's index into the address table, plus the base,
# is its ordinal.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(([ \t]+\\[ *[0-9]+\\] [^\n]+\n)+)" names "${dll}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${CMAKE_MATCH_1}")
set(found)
foreach(entry IN LISTS entries)
  string(REGEX MATCH "\\[ *([0-9]+)\\] (.+)" _ "${entry}")
  math(EXPR ordinal "${base} + ${CMAKE_MATCH_1}")
  list(APPEND found "${CMAKE_MATCH_2}@${ordinal}")
endforeach()
list(SORT found)
foreach(export IN LISTS found)
  if(export MATCHES "@.*@")
    message(FATAL_ERROR "${LIBRARY} exports a decorated name: ${export}")
  endif()
endforeach()
if(NOT found STREQUAL "LZSSPACKFILE@100;LZSSUNPACKFILE@200;WEP@201")
  message(FATAL_ERROR "exports of ${LIBRARY}: ${found}")
endif()
check_dlls(${LIBRARY} "${dll}" "${system_dlls}")

# --- koldemo's imports
dump(${PROGRAM} exe)
if(NOT exe MATCHES "Magic[ \t]+${magic}")
  message(FATAL_ERROR "${PROGRAM} and ${LIBRARY} differ in word size")
endif()
if(NOT exe MATCHES "Subsystem[ \t]+0+2[ \t]+\\(Windows GUI\\)")
  message(FATAL_ERROR "${PROGRAM} is not a GUI-subsystem program")
endif()
if(NOT exe MATCHES "DLL Name: kolpack\\.dll\n[^\n]*\n(([ \t]+[0-9a-f]+[ \t]+[^\n]*\n)+)")
  message(FATAL_ERROR "${PROGRAM} imports nothing from kolpack.dll")
endif()
string(REGEX MATCHALL "[^\n]+" imports "${CMAKE_MATCH_1}")
set(bound)
foreach(import IN LISTS imports)
  # An import by ordinal has the top bit of its thunk set and no name.
  if(NOT import MATCHES "^[ \t]+8${thunk_zeros}([0-9a-f][0-9a-f][0-9a-f])[ \t]+[0-9a-f]+[ \t]+<none>[ \t]*$")
    message(FATAL_ERROR "${PROGRAM} imports from kolpack.dll by name: ${import}")
  endif()
  math(EXPR ordinal "0x${CMAKE_MATCH_1}")
  list(APPEND bound ${ordinal})
endforeach()
list(SORT bound COMPARE NATURAL)
if(NOT bound STREQUAL "100;200")
  message(FATAL_ERROR "${PROGRAM} imports ordinals ${bound} of kolpack.dll, not 100;200")
endif()
check_dlls(${PROGRAM} "${exe}" "${system_dlls};kolpack.dll")
message(STATUS "exports ${found}; koldemo binds ordinals ${bound}")
