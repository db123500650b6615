# SPDX-License-Identifier: MIT
# Fails unless PROGRAM loads no library of this project and no C++ runtime:
# the installed kolpack is one self-contained program.
execute_process(COMMAND readelf -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${PROGRAM}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" needed "${dynamic}")
foreach(line IN LISTS needed)
  string(REGEX REPLACE ".*\\[([^]]*)\\]" "\\1" library "${line}")
  if(library MATCHES "kolpack|stdc\\+\\+|gcc_s")
    message(FATAL_ERROR "${PROGRAM} loads ${library}")
  endif()
endforeach()
if(dynamic MATCHES "(RUNPATH|RPATH)")
  message(FATAL_ERROR "${PROGRAM} has a run path, but should load nothing of its own")
endif()
message(STATUS "${PROGRAM} loads only: ${needed}")
