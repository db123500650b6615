# SPDX-License-Identifier: MIT
# Lists the defined dynamic symbols of LIBRARY and fails unless they are
# exactly the three exports.
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE table RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${table}")
set(names)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" name "${line}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
if(NOT names STREQUAL "LZSSPACKFILE;LZSSUNPACKFILE;WEP")
  message(FATAL_ERROR "dynamic symbols of ${LIBRARY}: ${names}")
endif()
execute_process(COMMAND readelf -d ${LIBRARY} OUTPUT_VARIABLE dynamic)
if(NOT dynamic MATCHES "SONAME[^\n]*libkolpack\\.so\\.1")
  message(FATAL_ERROR "no SONAME libkolpack.so.1 in ${LIBRARY}")
endif()
