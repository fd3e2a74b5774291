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
check "no commit yet"                      "0.2.0"                         "$repo"
echo a >file && git add file && git commit -qm a
first=$(version_of .)
check "no tag: counted from the start"     "0.2.0~1.g$(hash_of .)"         "$repo"
echo b >>file
first_dirty=$(version_of .)
check "no tag, changed"                    "0.2.0~1.g$(hash_of .).dirty"   "$repo"
git commit -qam b
second=$(version_of .)
check "no tag, the next commit"            "0.2.0~2.g$(hash_of .)"         "$repo"
git tag v0.1.0 && echo c >>file && git commit -qam c
after_old=$(version_of .)
check "counted from the last release's tag" "0.2.0~1.g$(hash_of .)"        "$repo"
git tag v0.2.0
release=$(version_of .)
check "at the tag"                         "0.2.0"                         "$repo"
git tag -d v0.2.0 >/dev/null && git tag -a -m release v0.2.0
check "at an annotated tag"                "0.2.0"                         "$repo"
echo c >>file
release_dirty=$(version_of .)
check "at the tag, changed"                "0.2.0+0.dirty"                 "$repo"
git commit -qam c && echo d >>file && git commit -qam d
post=$(version_of .)
check "two commits after the tag"          "0.2.0+2.g$(hash_of .)"         "$repo"
echo e >>file
post_dirty=$(version_of .)
check "after the tag, changed"             "0.2.0+2.g$(hash_of .).dirty"   "$repo"
git commit -qam e
post_later=$(version_of .)
git tag v0.1.1
check "a later tag of another version counts not" "0.2.0+3.g$(hash_of .)" "$repo"
check "a newer version: from the last tag" "0.3.0~0.g$(hash_of .)"         "$repo" 0.3.0
check "a tag that only begins alike"       "0.2~0.g$(hash_of .)"           "$repo" 0.2
mkdir "$repo/unpacked"
check "a source tree inside a checkout"    "0.2.0"                         "$repo/unpacked"
echo "0.2.0~7.g1a2b3c4" >"$repo/unpacked/VERSION"
check "... with the VERSION of a tarball"  "0.2.0~7.g1a2b3c4"              "$repo/unpacked"
mkdir "$scratch/plain"
check "no git at all"                      "0.2.0"                         "$scratch/plain"
echo "0.1.0+4.g1a2b3c4" >"$scratch/plain/VERSION"
check "a VERSION of another version"       "0.2.0"                         "$scratch/plain"
echo "0.2.0+4.g1a2b3c4" >"$scratch/plain/VERSION"
check "a VERSION file"                     "0.2.0+4.g1a2b3c4"              "$scratch/plain"
check "a version a Debian package takes"   "+([0-9.])+([0-9a-z.+~])"       "$repo"

# The versions sort in the order they were made, as dpkg and rpm compare them:
# snapshots before the release, by their count, then the release, then builds after it.
order=("$first" "$first_dirty" "$second" "$after_old" "$release" "$release_dirty" "$post" "$post_dirty"
    "$post_later")
echo "in release order: ${order[*]}"
for ((i = 0; i + 1 < ${#order[@]}; i++)); do
    older=${order[i]} newer=${order[i + 1]}
    [ "$newer" != "$after_old" ] || continue  # counted anew from the tag: sorts only below the release
    if command -v dpkg >/dev/null; then
        dpkg --compare-versions "$older" lt "$newer" && passed=$((passed + 1)) ||
            { failed=$((failed + 1)); echo "FAILED dpkg: $older sorts not below $newer"; }
    fi
    if command -v rpm >/dev/null; then
        got=$(rpm --eval "%{lua: print(rpm.vercmp('$older', '$newer'))}")
        [ "$got" = -1 ] && passed=$((passed + 1)) ||
            { failed=$((failed + 1)); echo "FAILED rpm: $older sorts not below $newer ($got)"; }
    fi
done
for snapshot in "$first" "$second" "$after_old"; do
    dpkg --compare-versions "$snapshot" lt "$release" && passed=$((passed + 1)) ||
        { failed=$((failed + 1)); echo "FAILED dpkg: $snapshot sorts not below $release"; }
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
