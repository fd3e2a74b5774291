# What `cmake --install` puts in a prefix beside the programs, and the Debian package
# that `cpack -G DEB` makes of it: tidelink_VERSION_ARCH.deb, VERSION being
# TIDELINK_BUILD_VERSION (cmake/version.cmake). packaging/check-deb checks a built
# package; scripts/release builds one with Debian's hardening flags.

set(TIDELINK_MAINTAINER "the tidelink authors <tidelink@example.org>" CACHE STRING
  "The package's maintainer, as Name <address>")

# Man pages, the news and the long README compressed, as Debian keeps them (gzip -n:
# no name or time inside, so the same file gives the same bytes); man and zless read
# them so on every system. Without gzip they are installed as they are.
find_program(GZIP_EXECUTABLE gzip)
function(tidelink_compressed source name result)
  if(NOT GZIP_EXECUTABLE)
    set(${result} ${source} PARENT_SCOPE)
    return()
  endif()
  set(out ${PROJECT_BINARY_DIR}/compressed/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/compressed
    COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${source} > ${out}
    DEPENDS ${source} VERBATIM)
  set(${result} ${out} PARENT_SCOPE)
endfunction()

foreach(page tidelink.1 omnigo-sim.1)
  tidelink_compressed(${PROJECT_SOURCE_DIR}/man/${page} ${page} file)
  list(APPEND man_pages ${file})
endforeach()

# What changed is NEWS.md; Debian's tools also want a changelog in their own form,
# which points to it. Its date is the build's (SOURCE_DATE_EPOCH when set).
string(TIMESTAMP TIDELINK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/changelog.in changelog @ONLY)
set(docs)
foreach(doc README.md NEWS.md)
  tidelink_compressed(${PROJECT_SOURCE_DIR}/${doc} ${doc} file)
  list(APPEND docs ${file})
endforeach()
if(GZIP_EXECUTABLE)
  tidelink_compressed(${PROJECT_BINARY_DIR}/changelog changelog file)
  list(APPEND docs ${file})
endif()
add_custom_target(compressed_docs ALL DEPENDS ${man_pages} ${docs})

install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
install(FILES completion/tidelink completion/omnigo-sim
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

set(CPACK_PACKAGE_NAME tidelink)
set(CPACK_PACKAGE_VERSION "${TIDELINK_BUILD_VERSION}")
set(CPACK_PACKAGE_VENDOR "the tidelink authors")
set(CPACK_PACKAGE_CONTACT "${TIDELINK_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TIDELINK_MAINTAINER}")
# The summary line (the project's description), then what `apt show` gives a user
# to decide by.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[tidelink is an interactive console program for the Omnigo handheld computer:
over a serial line (a USB-serial adapter and a null-modem cable) it lists,
changes, makes and removes the handheld's folders, shows its drives and free
space, deletes, renames and copies its files, and downloads and uploads files
with a checked block transfer.
.
Commands can be typed with line editing and Tab completion, piped in, or run
from a batch file that stops at the first command that fails; --trace records
every byte of the line, decoded.
.
The package also holds omnigo-sim, an emulated handheld on a pseudo-terminal,
to try tidelink without the device.]=])

# lintian 2.116 (Debian 12), on the package that scripts/release makes: no error and
# no warning. A warning that has to stay is listed here, one a line, as
#   lintian warning TAG: the reason
# and packaging/check-deb accepts those tags and no others. Two infos stay:
# binary-has-unneeded-section (.comment: CPack strips with plain strip, not with
# dh_strip's --remove-section), and hardening-no-bindnow (Debian's default flags link
# with -z relro only; bindnow is a package's own choice and gains nothing here).
include(CPack)
