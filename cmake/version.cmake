# TIDELINK_BUILD_VERSION: the version that --version, the trace header and the
# packages show. In a git checkout of this tree it names the commit, from `git
# describe` at configure time (a tag vX.Y.Z marks a release); a source tarball made by
# scripts/release names it in its VERSION file.
#
#   N commits after the last tag v*, or from the start, before X.Y.Z's tag   X.Y.Z~N.gHASH
#   at the tag vX.Y.Z of this version, clean                                  X.Y.Z
#   N commits after that tag                                                  X.Y.Z+N.gHASH
#   uncommitted changes                        ... .dirty (X.Y.Z+0.dirty at the tag)
#   no git, a VERSION file                     what it holds
#   no git, no VERSION file                    X.Y.Z
#
# Only "~", "+" and "." join the parts, so the string is a Debian and an RPM version
# as it stands, and the versions sort in the order they were made: a snapshot before
# the release below it ("~" sorts before the end), snapshots by N, a build after the
# release above it.
set(TIDELINK_BUILD_VERSION "${PROJECT_VERSION}")
set(in_own_checkout FALSE)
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
    if(git_top STREQUAL source_top)
      set(in_own_checkout TRUE)
    endif()
  endif()
endif()

function(tidelink_git result)  # tidelink_git RESULT ARGS...: git's output, or "" on failure
  execute_process(COMMAND "${GIT_EXECUTABLE}" ${ARGN}
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0)
    set(out "")
  endif()
  set(${result} "${out}" PARENT_SCOPE)
endfunction()

if(in_own_checkout)
  tidelink_git(head rev-parse --short=7 HEAD)
  if(NOT head STREQUAL "")  # a repository with no commit yet is taken as no git
    tidelink_git(described describe --tags --long --abbrev=7 --match "v${PROJECT_VERSION}")
    if(described MATCHES "-([0-9]+)-(g[0-9a-f]+)$")
      if(CMAKE_MATCH_1 STREQUAL "0")
        set(suffix "")
      else()
        set(suffix "+${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
      endif()
    else()
      # Before this version's tag: counted from the last release's tag, or from the
      # first commit when there is none.
      tidelink_git(described describe --tags --long --abbrev=7 --match "v[0-9]*")
      if(described MATCHES "-([0-9]+)-(g[0-9a-f]+)$")
        set(suffix "~${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
      else()
        tidelink_git(count rev-list --count HEAD)
        set(suffix "~${count}.g${head}")
      endif()
    endif()
    tidelink_git(state describe --always --dirty=+dirty --abbrev=7)
    if(state MATCHES "[+]dirty$")
      if(suffix STREQUAL "")
        set(suffix "+0.dirty")  # sorts below the next commit's +1
      else()
        string(APPEND suffix ".dirty")
      endif()
    endif()
    string(APPEND TIDELINK_BUILD_VERSION "${suffix}")
  endif()
  # A commit or a checkout moves HEAD or its branch: the next build configures again,
  # so the version does not keep naming the commit it was configured at. (Not when
  # run as a script, as its test does: a script has no build to configure.)
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    tidelink_git(branch symbolic-ref -q HEAD)  # the branch, if any
    foreach(ref HEAD ${branch})
      tidelink_git(ref_file rev-parse --path-format=absolute --git-path "${ref}")
      if(EXISTS "${ref_file}")
        set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ref_file}")
      endif()
    endforeach()
  endif()
elseif(EXISTS "${PROJECT_SOURCE_DIR}/VERSION")
  # A source tarball: the version of the commit it was made from. One of another
  # version (a VERSION left in a tree of a newer one) is not believed.
  file(STRINGS "${PROJECT_SOURCE_DIR}/VERSION" recorded LIMIT_COUNT 1)
  string(STRIP "${recorded}" recorded)
  string(REPLACE "." "[.]" version_pattern "${PROJECT_VERSION}")
  if(recorded MATCHES "^${version_pattern}([~+][0-9a-z.+~]*)?$")
    set(TIDELINK_BUILD_VERSION "${recorded}")
  else()
    message(WARNING "VERSION holds '${recorded}', not a version ${PROJECT_VERSION}: it is ignored")
  endif()
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
      "${PROJECT_SOURCE_DIR}/VERSION")
  endif()
endif()
message(STATUS "Version: ${TIDELINK_BUILD_VERSION}")
