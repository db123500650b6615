# SPDX-License-Identifier: MIT
# find_package(GTest) for cross-builds: Debian's libgtest-dev ships the
# sources in /usr/src/googletest, and they are built here with the cross
# compiler, since the installed libraries are for the build machine. Gives
# the same GTest::gtest and GTest::gtest_main targets as the installed
# package; the toolchain file points GTest_DIR here.
set(KOLPACK_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for cross-builds")
if(NOT EXISTS ${KOLPACK_GOOGLETEST_SOURCE}/CMakeLists.txt)
  set(GTest_FOUND FALSE)
  set(GTest_NOT_FOUND_MESSAGE "no GoogleTest sources in ${KOLPACK_GOOGLETEST_SOURCE}")
  return()
endif()
if(NOT TARGET GTest::gtest)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${KOLPACK_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
set(GTest_FOUND TRUE)
