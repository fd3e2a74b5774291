#!/usr/bin/env bash
# The man pages as a packager's tools read them: no line longer than 80 bytes, macro
# lines included (a long one is continued with a backslash at its end), and nothing
# from mandoc -Tlint, its style notes included.
#   man/man_test.sh        (mandoc: the one to run, else the one on the PATH)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
passed=0 failed=0
for page in "$here"/*.1; do
    long=$(LC_ALL=C awk 'length($0) > 80 { printf "%s:%d: %d bytes\n", FILENAME, FNR, length($0) }' "$page")
    if [ -z "$long" ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $long"; fi
    if command -v "${MANDOC:-mandoc}" >/dev/null; then
        lint=$("${MANDOC:-mandoc}" -Tlint -Wstyle "$page" 2>&1)
        if [ -z "$lint" ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $lint"; fi
    else
        echo "man_test: no mandoc here (apt-get install mandoc): $page is not linted"
    fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
