#!/usr/bin/env bash
# Who scripts/release names as the packages' maintainer (--maintainer), over a table of
# builders: Debian's variables, the plain ones, git's user, and the addresses it
# refuses unless the build is a test build.
#   packaging/release_test.sh
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME=$scratch GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=$scratch/gitconfig
unset DEBFULLNAME DEBEMAIL NAME EMAIL GIT_CONFIG GIT_AUTHOR_NAME GIT_AUTHOR_EMAIL
: >"$scratch/gitconfig"

passed=0 failed=0
row() {  # row NAME EXPECTED (a maintainer, or "refused") [VAR=VALUE]... [-- OPTION]
    local what=$1 expected=$2 got status
    shift 2
    local settings=() options=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do settings+=("$1"); shift; done
    [ $# -eq 0 ] || { shift; options=("$@"); }
    got=$(env "${settings[@]}" "$here/scripts/release" "${options[@]}" --maintainer 2>"$scratch/err")
    status=$?
    if [ "$expected" = refused ]; then
        [ $status -eq 1 ] && grep -q '^release: no maintainer' "$scratch/err" && got=refused
    elif [ $status -ne 0 ]; then
        got="status $status: $(cat "$scratch/err")"
    fi
    if [ "$got" == "$expected" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED $what: expected '$expected', got '$got'"
    fi
}

row "Debian's two variables"        "Ann Ó Súilleabháin <ann@mail.ie>" DEBFULLNAME="Ann Ó Súilleabháin" DEBEMAIL=ann@mail.ie
row "DEBEMAIL with the name"        "Ann <ann@mail.ie>"      DEBEMAIL="Ann <ann@mail.ie>"
row "DEBFULLNAME over that name"    "Bo <ann@mail.ie>"       DEBFULLNAME=Bo DEBEMAIL="Ann <ann@mail.ie>"
row "NAME and EMAIL"                "Cy <cy@mail.ie>"        NAME=Cy EMAIL=cy@mail.ie
row "Debian's before the plain"     "Ann <ann@mail.ie>"      DEBFULLNAME=Ann DEBEMAIL=ann@mail.ie NAME=Cy EMAIL=cy@mail.ie
row "nothing set"                   refused
row "an example address"            refused DEBFULLNAME=Ann DEBEMAIL=ann@example.org
row "under an example domain"       refused DEBFULLNAME=Ann DEBEMAIL=ann@users.EXAMPLE.com
row "the .example name"             refused DEBFULLNAME=Ann DEBEMAIL=ann@host.example
row "an .invalid address"           refused DEBFULLNAME=Ann DEBEMAIL=ann@mail.invalid
row "localhost"                     refused DEBFULLNAME=Ann DEBEMAIL=root@localhost
row "no domain"                     refused DEBFULLNAME=Ann DEBEMAIL=ann
row "no name"                       refused DEBEMAIL=ann@mail.ie
row "a name with a bracket"         refused DEBFULLNAME="Ann <x>" DEBEMAIL=ann@mail.ie
row "a test build, nothing set"     "tidelink test build <test-build@example.org>" -- --test-build
row "a test build, an example"      "tidelink test build <test-build@example.org>" DEBFULLNAME=Ann DEBEMAIL=ann@example.org -- --test-build
row "a test build by a maintainer"  "Ann <ann@mail.ie>"      DEBFULLNAME=Ann DEBEMAIL=ann@mail.ie -- --test-build
git config --global user.name "Dee Git" && git config --global user.email dee@mail.ie
row "git's user"                    "Dee Git <dee@mail.ie>"
row "Debian's over git's"           "Ann <ann@mail.ie>"      DEBFULLNAME=Ann DEBEMAIL=ann@mail.ie
git config --global user.email dee@example.net
row "git's example address"         refused

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
