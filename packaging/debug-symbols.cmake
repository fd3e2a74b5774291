# Run by cpack once it has installed the files of a package (CPACK_PRE_BUILD_SCRIPTS):
# for a .deb, splits each program's debug symbols off into tidelink-dbgsym_VERSION_ARCH.ddeb, as
# Debian's dh_strip does, and leaves the program stripped, with a link to its symbols
# and without the compiler's .comment. The symbols are found by the program's build
# ID (/usr/lib/debug/.build-id/xx/yyyy.debug), so gdb and debuginfod find them.
# (CPack's own debuginfo package of CMake 3.25 lists wrong paths in its md5sums.)
# Another kind of package (the RPM) gets the programs stripped alike, with no link: the
# same build has the same build IDs, so the .ddeb's symbols serve its programs too.
find_program(OBJCOPY objcopy REQUIRED)
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  file(GLOB programs "${CPACK_TEMPORARY_DIRECTORY}/usr/bin/*")
  foreach(program IN LISTS programs)
    execute_process(COMMAND "${OBJCOPY}" --strip-unneeded --remove-section=.comment "${program}"
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  return()
endif()
find_program(READELF readelf REQUIRED)
find_program(DPKG_DEB dpkg-deb REQUIRED)
find_program(DPKG dpkg REQUIRED)
set(stage "${CPACK_TEMPORARY_DIRECTORY}")
set(package "${CPACK_PACKAGE_NAME}-dbgsym")
set(debug_root "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/${package}")
file(REMOVE_RECURSE "${debug_root}")
execute_process(COMMAND "${DPKG}" --print-architecture OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)

function(run)
  execute_process(COMMAND ${ARGN} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

file(GLOB programs "${stage}/usr/bin/*")
list(SORT programs)
set(build_ids)
set(md5sums)
foreach(program IN LISTS programs)
  execute_process(COMMAND env LC_ALL=C "${READELF}" -n "${program}" OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
  if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${program} has no build ID: its debug symbols could not be found")
  endif()
  list(APPEND build_ids "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
  set(debug "usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
  get_filename_component(debug_dir "${debug_root}/${debug}" DIRECTORY)
  file(MAKE_DIRECTORY "${debug_dir}")
  run("${OBJCOPY}" --only-keep-debug --compress-debug-sections "${program}" "${debug_root}/${debug}")
  run("${OBJCOPY}" --strip-unneeded --remove-section=.comment
    "--add-gnu-debuglink=${debug_root}/${debug}" "${program}")
  file(CHMOD "${debug_root}/${debug}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(MD5 "${debug_root}/${debug}" sum)
  string(APPEND md5sums "${sum}  ${debug}\n")
endforeach()
if(NOT build_ids)
  return()
endif()

# The package: the symbols, and the docs of the package they belong to, as Debian's
# dbgsym packages have them.
file(MAKE_DIRECTORY "${debug_root}/usr/share/doc" "${debug_root}/DEBIAN")
file(CREATE_LINK "${CPACK_PACKAGE_NAME}" "${debug_root}/usr/share/doc/${package}" SYMBOLIC)
file(GLOB_RECURSE debug_files "${debug_root}/usr/lib/*")
set(size 0)
foreach(file IN LISTS debug_files)
  file(SIZE "${file}" bytes)
  math(EXPR size "${size} + (${bytes} + 1023) / 1024")
endforeach()
list(JOIN build_ids " " build_ids)
file(WRITE "${debug_root}/DEBIAN/control" "Package: ${package}
Source: ${CPACK_PACKAGE_NAME}
Version: ${CPACK_PACKAGE_VERSION}
Auto-Built-Package: debug-symbols
Architecture: ${arch}
Maintainer: ${CPACK_DEBIAN_PACKAGE_MAINTAINER}
Installed-Size: ${size}
Depends: ${CPACK_PACKAGE_NAME} (= ${CPACK_PACKAGE_VERSION})
Section: debug
Priority: optional
Description: debug symbols for ${CPACK_PACKAGE_NAME}
Build-Ids: ${build_ids}
")
file(WRITE "${debug_root}/DEBIAN/md5sums" "${md5sums}")
# The same build gives the same bytes: every file of the commit's time, modes 0644 and
# 0755 whatever the umask, root's.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  run(find "${debug_root}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +)
endif()
run(chmod -R u=rwX,go=rX "${debug_root}")
run("${DPKG_DEB}" --root-owner-group -Zxz --build "${debug_root}"
  "${CPACK_PACKAGE_DIRECTORY}/${package}_${CPACK_PACKAGE_VERSION}_${arch}.ddeb")
