# Read by cpack for each kind of package it makes (CPACK_PROJECT_CONFIG_FILE): the
# components that go into it. Every package has the programs, the man pages and the
# completion (Unspecified); the .deb has Debian's forms of the docs and the licence,
# every other package the plain ones that `cmake --install` puts in a prefix.
if(NOT CPACK_INSTALL_CMAKE_PROJECTS)  # the source package: files of the tree, no install
  return()
endif()
list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 build)
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${build};tidelink;Unspecified;/" "${build};tidelink;debian;/")
else()
  set(CPACK_INSTALL_CMAKE_PROJECTS "${build};tidelink;Unspecified;/" "${build};tidelink;docs;/")
endif()
