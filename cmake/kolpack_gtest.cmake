# SPDX-License-Identifier: MIT
# GoogleTest, looked for once, and kolpack_add_gtest(): one test program and
# the ctest tests that GoogleTest finds in it.
#
#   kolpack_add_gtest(NAME SOURCES file...
#                     [LIBRARIES target...]      linked before GTest::gtest_main
#                     [INCLUDES folder...]       private include folders
#                     [DEFINITIONS NAME=value...]
#                     [DEPENDS target...]        programs that it starts, built first
#                     [LABELS label...])         ctest labels of every test found
#
# It does nothing when the tests are not built (BUILD_TESTING or
# KOLPACK_BUILD_TESTS off), so its callers need no guard of their own.
if(BUILD_TESTING AND KOLPACK_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(kolpack_add_gtest name)
  if(NOT (BUILD_TESTING AND KOLPACK_BUILD_TESTS))
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" ""
    "SOURCES;LIBRARIES;INCLUDES;DEFINITIONS;DEPENDS;LABELS")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_SOURCES)
    message(FATAL_ERROR "kolpack_add_gtest(${name}): SOURCES needed; unknown: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} GTest::gtest_main)
  if(arg_INCLUDES)
    target_include_directories(${name} PRIVATE ${arg_INCLUDES})
  endif()
  if(arg_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS})
  endif()
  if(arg_DEPENDS)
    add_dependencies(${name} ${arg_DEPENDS})
  endif()
  set(properties)
  if(arg_LABELS)
    set(properties PROPERTIES LABELS "${arg_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${properties})
endfunction()
