# SPDX-License-Identifier: MIT
# Run by cpack after it installed each component into its staging folder and
# before it packs them (CPACK_PRE_BUILD_SCRIPTS): makes each folder what a
# Debian package holds.
# - No run paths: the packaged libraries are on the system's own path, and
#   the build tree's folders mean nothing on another machine.
# - Manual pages compressed with gzip -9n (no name, no time stamp).
# - /usr/share/doc/<package>/copyright and changelog.Debian.gz, and the
#   package's lintian overrides (packaging/debian/lintian-overrides, and
#   <package>.lintian-overrides beside it where there is one).
cmake_minimum_required(VERSION 3.25)

find_program(GZIP gzip REQUIRED)

function(package_name_of component out)
  string(TOUPPER "${component}" upper)
  if(CPACK_DEBIAN_${upper}_PACKAGE_NAME)
    set(${out} "${CPACK_DEBIAN_${upper}_PACKAGE_NAME}" PARENT_SCOPE)
  else()
    string(TOLOWER "${CPACK_PACKAGE_NAME}-${component}" name)
    set(${out} "${name}" PARENT_SCOPE)
  endif()
endfunction()

# Without run paths, dpkg-shlibdeps finds the project's own libraries in the
# library package's staging folder. (CPack reads this after the script.)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  "${CPACK_TEMPORARY_DIRECTORY}/runtime${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_KOLPACK_LIBDIR}")

file(GLOB components LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(stage IN LISTS components)
  if(NOT IS_DIRECTORY "${stage}")
    continue()
  endif()
  get_filename_component(component "${stage}" NAME)
  package_name_of(${component} package)
  set(usr "${stage}${CPACK_PACKAGING_INSTALL_PREFIX}")

  file(GLOB_RECURSE files LIST_DIRECTORIES false "${stage}/*")
  foreach(file IN LISTS files)
    if(IS_SYMLINK "${file}")
      continue()
    endif()
    file(READ "${file}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      file(RPATH_REMOVE FILE "${file}")
    endif()
  endforeach()

  file(GLOB_RECURSE pages LIST_DIRECTORIES false "${usr}/share/man/*")
  foreach(page IN LISTS pages)
    if(NOT page MATCHES "\\.gz$" AND NOT IS_SYMLINK "${page}")
      execute_process(COMMAND ${GZIP} -9n "${page}" COMMAND_ERROR_IS_FATAL ANY)
    endif()
  endforeach()

  set(doc "${usr}/share/doc/${package}")
  file(MAKE_DIRECTORY "${doc}")
  file(COPY_FILE "${CPACK_KOLPACK_COPYRIGHT}" "${doc}/copyright")
  execute_process(COMMAND ${GZIP} -9nc "${CPACK_KOLPACK_DEBIAN_DIR}/changelog"
    OUTPUT_FILE "${doc}/changelog.Debian.gz" COMMAND_ERROR_IS_FATAL ANY)
  # Overrides of every package, then the package's own, if it has any.
  file(READ "${CPACK_KOLPACK_DEBIAN_DIR}/lintian-overrides" overrides)
  set(own "${CPACK_KOLPACK_DEBIAN_DIR}/${package}.lintian-overrides")
  if(EXISTS "${own}")
    file(READ "${own}" more)
    string(APPEND overrides "\n${more}")
  endif()
  file(WRITE "${usr}/share/lintian/overrides/${package}" "${overrides}")
  # Files as root would install them: no group or other write bits.
  file(GLOB_RECURSE added LIST_DIRECTORIES false "${usr}/share/doc/*" "${usr}/share/lintian/*"
    "${usr}/share/man/*")
  foreach(file IN LISTS added)
    file(CHMOD "${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
endforeach()
