#!/usr/bin/env bash
# The shell completion of tidelink and omnigo-sim: each completion function is called
# as bash calls it (COMP_WORDS, COMP_CWORD) on a table of command lines, and what it
# offers must be exactly what the row says. The options offered must be those the
# programs' --help lists, and the rates those of their line drivers' tables.
#   completion_test.sh TIDELINK OMNIGO_SIM SOURCE_DIR
set -uo pipefail
[ $# -eq 3 ] || { echo "usage: completion_test.sh TIDELINK OMNIGO_SIM SOURCE_DIR" >&2; exit 2; }
absolute() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
tidelink=$(absolute "$1") sim=$(absolute "$2") source=$(absolute "$3")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tidelink
. "$here/tidelink"
# shellcheck source=omnigo-sim
. "$here/omnigo-sim"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin" "$scratch/work"
cd "$scratch/work" || exit 1
mkdir logs
touch batch.txt trace.log logs/a.trace "café.txt" $'\xe9t\xe9.txt' $'ctl\x01.txt'
# A tidelink that lists ports as the real one does: the console is marked, and a
# port may have a note (its driver and by-id name).
cat > "$scratch/bin/tidelink" <<'STUB'
#!/bin/sh
[ "$1" = --list ] || exit 2
if [ -n "${STUB_NO_PORTS:-}" ]; then echo "No serial ports were found on this machine."; exit 0; fi
echo "  /dev/ttyS0  (serial; the system console)"
echo "  /dev/ttyUSB0  (ch341-uart; /dev/serial/by-id/usb-1a86_USB_Serial-if00-port0)"
echo "  /dev/ttyACM0"
STUB
chmod +x "$scratch/bin/tidelink"
PATH=$scratch/bin:$PATH

passed=0 failed=0
offered() {  # offered WORD...: what completing the last word offers, sorted, one a line
    local registered function
    registered=$(complete -p "$1") || return 1
    function=${registered##*-F }
    function=${function%% *}
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
    [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort -u
}
check() {  # check NAME EXPECTED-LINES WORD...
    local name=$1 expected=$2 got
    shift 2
    got=$(offered "$@")
    if [ "$got" == "$expected" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAILED %s: completing %q\n  expected: %q\n  offered:  %q\n' "$name" "$*" "$expected" "$got"
    fi
}
lines() { [ $# -eq 0 ] || printf '%s\n' "$@" | LC_ALL=C sort -u; }

# What the programs and their sources say must be offered.
tidelink_options=$(lines $("$tidelink" --help | sed -n 's/^  \(-[a-z]\)\{0,1\}\(, \)\{0,1\} *\(--[a-z-]*\)\{0,1\}.*/\1 \3/p'))
sim_options=$(lines -h $("$sim" --help | sed -n 's/^  \(--[a-z-]*\).*/\1/p'))
sim_long=$(lines $("$sim" --help | sed -n 's/^  \(--[a-z-]*\).*/\1/p'))
rates_of() { grep -oE '\{[0-9]+, k?B[0-9]+\}' "$1" | sed -E 's/\{([0-9]+),.*/\1/' | sort -n; }
tidelink_rates=$(lines $(rates_of "$(grep -rl 'constexpr Speed kSpeeds' "$source/src" | grep linux)"))
sim_rates=$(lines $(rates_of "$source/sim/port.cpp"))
[ "$(wc -l <<<"$tidelink_options")" -eq 6 ] || echo "FAILED: tidelink --help gave options $tidelink_options"
[ "$(wc -l <<<"$tidelink_rates")" -gt 10 ] || echo "FAILED: no rate table in $source/src"
[ "$(wc -l <<<"$sim_rates")" -gt 5 ] || echo "FAILED: no rate table in $source/sim/port.cpp"

ports=$(lines /dev/ttyACM0 /dev/ttyUSB0)  # the console is not offered: tidelink refuses it
every_file=$(lines batch.txt trace.log logs "café.txt" $'\xe9t\xe9.txt' $'ctl\x01.txt')

#     name                                   offered                           command line
check "options"                              "$tidelink_options"               tidelink -
check "long options"                         "$(grep -- -- <<<"$tidelink_options")" tidelink --
check "one option"                           "--trace"                         tidelink --tr
check "options between the arguments"        "--list"                          tidelink /dev/ttyUSB0 --l
check "ports of --list, not the console"     "$ports"                          tidelink ""
check "a port by its prefix"                 "/dev/ttyUSB0"                    tidelink /dev/ttyU
check "a port as a path"                     "$(lines ./café.txt $'./ctl\x01.txt')" tidelink ./c
check "after -b's file, the port"            "$ports"                          tidelink -b batch.txt ""
check "a joined -b takes no word"            "$ports"                          tidelink -bbatch.txt ""
check "after --trace's file, the port"       "$ports"                          tidelink --trace = out.trace ""
check "a port after --"                      ""                                tidelink -- -
check "every rate"                           "$tidelink_rates"                 tidelink /dev/ttyUSB0 ""
check "rates by prefix"                      "$(lines 110 115200 1152000)"     tidelink COM1 11
check "the rate after options"               "$(lines 921600 9600)"            tidelink --trace t.trace /dev/ttyUSB0 9
check "nothing after the rate"               ""                                tidelink /dev/ttyUSB0 19200 ""
check "nothing after --version"              ""                                tidelink --version ""
check "nothing after --list"                 ""                                tidelink --list /dev/tty
check "-b: every file"                       "$every_file"                     tidelink -b ""
check "-b: UTF-8 and control bytes"          "$(lines café.txt $'ctl\x01.txt')" tidelink -b c
check "-b: Latin-1"                          $'\xe9t\xe9.txt'                  tidelink -b $'\xe9'
check "-b: inside a folder"                  "logs/a.trace"                    tidelink -b logs/
check "--trace=, split at ="                 "$every_file"                     tidelink --trace =
check "--trace=FILE, split at ="             "trace.log"                       tidelink --trace = tr
check "--trace=FILE as one word"             "--trace=trace.log"               tidelink --trace=tr
check "--trace FILE"                         "trace.log"                       tidelink /dev/ttyUSB0 --trace tr
STUB_NO_PORTS=1 check "no ports"             ""                                tidelink ""
check "a path when no port matches"          "logs/a.trace"                    tidelink logs/a

check "sim: every option"                    "$sim_options"                    omnigo-sim ""
check "sim: long options"                    "$sim_long"                       omnigo-sim --
check "sim: options by prefix"               "$(lines --corrupt-crc --corrupt-data --corrupt-high --corrupt-received)" omnigo-sim --co
check "sim: after a switch"                  "--once"                          omnigo-sim --demo --on
check "sim: after a value"                   "--once"                          omnigo-sim --seed 7 --on
check "sim: --root, folders only"            "logs"                            omnigo-sim --root ""
check "sim: --root=, split at ="             "logs"                            omnigo-sim --root = l
check "sim: --root=DIR as one word"          "--root=logs"                     omnigo-sim --root=l
check "sim: --port, any file"                "$(lines ./café.txt $'./ctl\x01.txt')" omnigo-sim --port ./c
check "sim: --stats"                         "trace.log"                       omnigo-sim --stats t
check "sim: --transcript, Latin-1"           $'\xe9t\xe9.txt'                  omnigo-sim --transcript $'\xe9'
check "sim: --path-file"                     "batch.txt"                       omnigo-sim --root r --path-file b
check "sim: --speed"                         "$sim_rates"                      omnigo-sim --port p --speed ""
check "sim: --pace by prefix"                "$(lines 1200 115200 19200)"      omnigo-sim --pace 1
check "sim: a count has no choices"          ""                                omnigo-sim --seed ""
check "sim: a probability has no choices"    ""                                omnigo-sim --stray = ""

# zsh through bashcompinit: its compgen gets words as zsh splits them (no split at
# "="), and what a function offers is then matched by zsh against the word, as
# _bash_complete's compadd does. Called here as _bash_complete calls it.
zsh_driver='autoload -U compinit && compinit -u -D
autoload -U bashcompinit && bashcompinit
source "$1/tidelink" && source "$1/omnigo-sim"
shift
function=_${1//-/_}  # the function each file registers with complete -F
words=("$@") COMP_WORDS=("$@") CURRENT=$# COMP_CWORD=$(($# - 1)) PREFIX=${@[-1]} IPREFIX= SUFFIX= ISUFFIX=
for match in ${(f)"$(compgen -F $function -o filenames -- ${@[-1]})"}; do
    [[ $match == ${@[-1]}* ]] && print -r -- $match
done'
zsh_check() {  # zsh_check NAME EXPECTED-LINES WORD...
    local name=$1 expected=$2 got
    shift 2
    got=$(zsh -f -c "$zsh_driver" zsh "$here" "$@" 2>&1 | LC_ALL=C sort -u)
    if [ "$got" == "$expected" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAILED zsh: %s: completing %q\n  expected: %q\n  offered:  %q\n' "$name" "$*" "$expected" "$got"
    fi
}
if command -v zsh >/dev/null; then
    zsh_check "a file"                       "batch.txt"                       tidelink -b ba
    zsh_check "--trace FILE"                 "trace.log"                       tidelink --trace tr
    zsh_check "--trace=FILE"                 "--trace=trace.log"               tidelink --trace=tr
    zsh_check "--trace=, inside a folder"    "--trace=logs/a.trace"            tidelink --trace=logs/
    zsh_check "--trace=, UTF-8"              "--trace=café.txt"                tidelink --trace=caf
    zsh_check "--trace=, Latin-1"            $'--trace=\xe9t\xe9.txt'          tidelink --trace=$'\xe9'
    zsh_check "sim: --root=DIR"              "--root=logs"                     omnigo-sim --root=l
    zsh_check "sim: --stats=FILE"            "--stats=trace.log"               omnigo-sim --stats=t
    zsh_check "sim: --speed=RATE"            "$(lines --speed=1200 --speed=115200 --speed=19200)" omnigo-sim --speed=1
else
    echo "completion_test: no zsh here: its rows are left out"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
