# SPDX-License-Identifier: MIT
# Run by cpack after it wrote the packages (CPACK_POST_BUILD_SCRIPTS). CPack
# gives every package with a shared library a postinst and a postrm that
# call ldconfig; the library package has dpkg's ldconfig trigger instead
# (packaging/debian/triggers), so those two scripts are taken out again
# when that is all they do, and the package is rebuilt with dpkg-deb.
cmake_minimum_required(VERSION 3.25)

find_program(DPKG_DEB dpkg-deb REQUIRED)

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${DPKG_DEB} --raw-extract "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  set(changed FALSE)
  foreach(script postinst postrm)
    set(path "${tree}/DEBIAN/${script}")
    if(NOT EXISTS "${path}")
      continue()
    endif()
    # What is left once the shell line, set -e, the ldconfig call and the
    # blank lines are taken away: nothing, for CPack's own scripts.
    file(STRINGS "${path}" lines)
    list(FILTER lines EXCLUDE REGEX "^(#!/bin/sh|set -e|[ \t]*ldconfig|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|fi|[ \t]*)$")
    if(NOT lines)
      file(REMOVE "${path}")
      set(changed TRUE)
    endif()
  endforeach()
  if(changed)
    file(REMOVE "${deb}")
    execute_process(COMMAND ${DPKG_DEB} --root-owner-group -Zxz --build "${tree}" "${deb}"
      OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
