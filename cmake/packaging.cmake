# What `cmake --install` puts in a prefix beside the programs, and the packages that
# CPack makes of it: `cpack -G DEB` tidelink_VERSION_ARCH.deb with its debug symbols
# in tidelink-dbgsym_VERSION_ARCH.ddeb, `cpack -G RPM` tidelink-VERSION-1.ARCH.rpm,
# VERSION being TIDELINK_BUILD_VERSION (cmake/version.cmake). packaging/check-deb and
# packaging/check-rpm check them; scripts/release builds them with Debian's hardening
# flags and the builder as the maintainer.

# Who made the packages: scripts/release sets it from DEBFULLNAME and DEBEMAIL (or
# git's user), as Debian's own tools find the builder. There is no default: a package
# must not name someone who did not make it, and CPack refuses to make one without.
set(TIDELINK_MAINTAINER "" CACHE STRING "The packages' maintainer, as Name <address>")
set(TIDELINK_HOMEPAGE "" CACHE STRING "The project's home page, for the packages (none when empty)")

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

# The docs and the licence as every system's prefix wants them (share/doc/tidelink),
# plain. The Debian package has its own forms of them instead (component debian,
# installed only into the .deb): README and NEWS compressed, the licence as
# `copyright`, a changelog in Debian's form and lintian's overrides.
install(FILES README.md NEWS.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)

# What changed is NEWS.md; Debian's tools also want a changelog in their own form,
# which points to it. Its date is the build's (SOURCE_DATE_EPOCH when set).
string(TIMESTAMP TIDELINK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/changelog.in changelog @ONLY)
set(debian_docs)
foreach(doc README.md NEWS.md)
  tidelink_compressed(${PROJECT_SOURCE_DIR}/${doc} ${doc} file)
  list(APPEND debian_docs ${file})
endforeach()
tidelink_compressed(${PROJECT_BINARY_DIR}/changelog changelog file)
list(APPEND debian_docs ${file})
add_custom_target(compressed_docs ALL DEPENDS ${man_pages} ${debian_docs})

install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES completion/tidelink completion/omnigo-sim
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${debian_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME tidelink COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME tidelink)
set(CPACK_PACKAGE_VERSION "${TIDELINK_BUILD_VERSION}")
set(CPACK_PACKAGE_VENDOR "the tidelink authors")
set(CPACK_PACKAGE_CONTACT "${TIDELINK_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_GENERATOR DEB)
# The install rules give the files their modes, 0644 and 0755; the folders an install
# makes take the umask (CMake 3.25 makes them with mkdir's mode alone), which is why
# scripts/release sets its own.
# Before a package is packed: its programs stripped, their debug symbols split off
# (the .deb's tidelink-dbgsym), every file of the commit's time.
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/debug-symbols.cmake"
  "${PROJECT_SOURCE_DIR}/packaging/cpack-times.cmake")
# One package of the components each system wants (packaging/cpack-components.cmake
# picks them per package kind): the programs, the man pages and the completion, and
# either the plain docs or Debian's forms of them.
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/packaging/cpack-components.cmake")
# The source package is scripts/release's tarball of the tracked files (git archive);
# CPack's own, should someone make it, leaves out the builds and releases it would
# otherwise take from the tree.
set(CPACK_SOURCE_GENERATOR TGZ)
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" source_dir_pattern "${PROJECT_SOURCE_DIR}")
set(CPACK_SOURCE_IGNORE_FILES "^${source_dir_pattern}/[.]git(/|$)" "^${source_dir_pattern}/build[^/]*/"
  "^${source_dir_pattern}/dist[^/]*/" "[.]orig$" "[.]rej$" "/bench-results[.]md$")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TIDELINK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
if(TIDELINK_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TIDELINK_HOMEPAGE}")
  set(CPACK_RPM_PACKAGE_URL "${TIDELINK_HOMEPAGE}")
endif()
# The summary line (the project's description), then what `apt show` gives a user
# to decide by.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(TIDELINK_DESCRIPTION [=[tidelink is an interactive console program for the Omnigo handheld computer:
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
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${TIDELINK_DESCRIPTION}")

# The RPM: the same files with the plain docs, its licence marked as such, its
# dependencies found by rpm from the programs' libraries, the folders of the system
# (share/man) left to the system's own package. Its build host and times are fixed,
# so the same tree gives the same bytes.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
string(SUBSTRING "${PROJECT_DESCRIPTION}" 0 1 first)
string(SUBSTRING "${PROJECT_DESCRIPTION}" 1 -1 rest)
string(TOUPPER "${first}" first)
set(CPACK_RPM_PACKAGE_SUMMARY "${first}${rest}")  # RPM's summaries begin with a capital
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE "${TIDELINK_LICENSE}")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Communications")
string(REPLACE "\n.\n" "\n\n" rpm_description "${TIDELINK_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${rpm_description}")
set(CPACK_RPM_USER_FILELIST "%license /usr/${CMAKE_INSTALL_DOCDIR}/LICENSE")  # /usr: the RPM's prefix
# rpm's brp-compress is not needed (the man pages come compressed) and fails under
# Debian's /bin/sh. Suggests is given here, in the preamble of rpmbuild's package
# description: CPack 3.25 drops CPACK_RPM_PACKAGE_SUGGESTS when `rpm --suggests` alone
# fails, as rpm 4.18's does.
set(CPACK_RPM_SPEC_MORE_DEFINE "Suggests: bash-completion
%define __brp_compress /bin/true
%define _buildhost reproducible
%define packager ${TIDELINK_MAINTAINER}
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1")

# lintian -I --pedantic (2.116, Debian 12) on the package that scripts/release makes
# gives nothing: what it gets wrong is overridden in packaging/lintian-overrides, each
# override under its reason, and packaging/check-deb holds the package to that.
include(CPack)
