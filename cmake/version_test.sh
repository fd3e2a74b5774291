#!/usr/bin/env bash
# The build's version from cmake/version.cmake, over a table of checkouts made in a
# scratch folder: at a release's tag, after it, without a tag, with uncommitted
# changes, without git, and a source tree inside another checkout.
#   cmake/version_test.sh          (CMAKE: the cmake to run, else the one on the PATH)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v git >/dev/null || { echo "version_test: git is missing" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export GIT_CONFIG_NOSYSTEM=1 HOME=$scratch GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t \
    GIT_COMMITTER_EMAIL=t@t

passed=0 failed=0
version_of() {  # version_of DIR [PROJECT_VERSION]
    "${CMAKE:-cmake}" -DPROJECT_VERSION="${2:-0.2.0}" -DPROJECT_SOURCE_DIR="$1" -P "$here/version.cmake" 2>&1 |
        sed -n 's/^-- Version: //p'
}
check() {  # check NAME EXPECTED (a pattern) DIR [PROJECT_VERSION]
    local got
    got=$(version_of "$3" "${4:-}")
    # shellcheck disable=SC2053
    if [[ $got == $2 ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED $1: expected $2, got '$got'"
    fi
}
hash_of() { git -C "$1" rev-parse --short=7 HEAD; }

repo=$scratch/repo
git init -q "$repo" && cd "$repo" || exit 1
echo a >file && git add file && git commit -qm a
check "no tag: the commit"                 "0.2.0+g$(hash_of .)"           "$repo"
echo b >>file
check "no tag, changed"                    "0.2.0+g$(hash_of .).dirty"     "$repo"
git commit -qam b && git tag v0.2.0
check "at the tag"                         "0.2.0"                         "$repo"
git tag -d v0.2.0 >/dev/null && git tag -a -m release v0.2.0
check "at an annotated tag"                "0.2.0"                         "$repo"
echo c >>file
check "at the tag, changed"                "0.2.0+dirty"                   "$repo"
git commit -qam c && echo d >>file && git commit -qam d
check "two commits after the tag"          "0.2.0+2.g$(hash_of .)"         "$repo"
echo e >>file
check "after the tag, changed"             "0.2.0+2.g$(hash_of .).dirty"   "$repo"
git commit -qam e && git tag v0.1.0
check "another version's tag counts not"   "0.2.0+3.g$(hash_of .)"         "$repo"
check "a newer version: no tag of its own" "0.3.0+g$(hash_of .)"           "$repo" 0.3.0
check "a tag that only begins alike"      "0.2+g$(hash_of .)"             "$repo" 0.2
mkdir "$repo/unpacked"
check "a source tree inside a checkout"    "0.2.0"                         "$repo/unpacked"
mkdir "$scratch/plain"
check "no git at all"                      "0.2.0"                         "$scratch/plain"
check "a version a Debian package takes"   "+([0-9.])+([0-9a-z.+])"        "$repo"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
