# TIDELINK_BUILD_VERSION: the version that --version, the trace header and the
# package show. In a git checkout of this tree it names the commit, from
# `git describe --always --dirty` at configure time (a tag vX.Y.Z marks a release);
# a source tree without git keeps the plain project version.
#
#   at the tag vX.Y.Z of this version, clean   X.Y.Z
#   N commits after that tag                    X.Y.Z+N.gHASH
#   no such tag reachable                       X.Y.Z+gHASH
#   uncommitted changes                         ... .dirty (X.Y.Z+dirty at the tag)
#
# Only "+" and "." join the parts, so the string is a Debian upstream version as it
# stands, and a build after a release sorts after that release.
set(TIDELINK_BUILD_VERSION "${PROJECT_VERSION}")
find_package(Git QUIET)
if(GIT_FOUND)
  # Only this tree's own repository counts: an unpacked source tarball that happens
  # to sit inside another checkout must not take that one's commit.
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --show-toplevel
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    OUTPUT_VARIABLE git_top OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_status ERROR_QUIET)
  if(git_status EQUAL 0)
    file(REAL_PATH "${git_top}" git_top)
    file(REAL_PATH "${PROJECT_SOURCE_DIR}" source_top)
  endif()
  if(git_status EQUAL 0 AND git_top STREQUAL source_top)
    execute_process(COMMAND "${GIT_EXECUTABLE}" describe --always --dirty --tags --abbrev=7
        --match "v${PROJECT_VERSION}"
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE git_status ERROR_QUIET)
    if(git_status EQUAL 0 AND NOT described STREQUAL "")
      string(REPLACE "." "[.]" version_pattern "${PROJECT_VERSION}")
      set(parts "")
      if(described MATCHES "^(.*)-dirty$")
        set(described "${CMAKE_MATCH_1}")
        set(dirty dirty)
      else()
        set(dirty "")
      endif()
      if(described MATCHES "^v${version_pattern}-([0-9]+)-(g[0-9a-f]+)$")
        list(APPEND parts "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
      elseif(NOT described STREQUAL "v${PROJECT_VERSION}")  # not at the tag
        list(APPEND parts "g${described}")                 # a bare abbreviated commit
      endif()
      list(APPEND parts ${dirty})
      if(parts)
        list(JOIN parts "." suffix)
        string(APPEND TIDELINK_BUILD_VERSION "+${suffix}")
      endif()
    endif()
    # A commit or a checkout moves HEAD or its branch: the next build configures again,
    # so the version does not keep naming the commit it was configured at. (Not when
    # run as a script, as its test does: a script has no build to configure.)
    if(NOT CMAKE_SCRIPT_MODE_FILE)
      execute_process(COMMAND "${GIT_EXECUTABLE}" symbolic-ref -q HEAD  # the branch, if any
        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
        OUTPUT_VARIABLE branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      foreach(ref HEAD ${branch})
        execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --path-format=absolute --git-path "${ref}"
          WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
          OUTPUT_VARIABLE ref_file OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(EXISTS "${ref_file}")
          set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ref_file}")
        endif()
      endforeach()
    endif()
  endif()
endif()
message(STATUS "Version: ${TIDELINK_BUILD_VERSION}")
