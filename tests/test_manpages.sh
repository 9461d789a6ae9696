#!/bin/sh
# Checks the manual pages man/tabulor.1 and man/arrayor.1:
#   - groff renders each of them without a single warning (-ww);
#   - every option word of the program's usage text (taken from the usage_msg
#     string in the program's source), and the plus form of its switch that is
#     on by default, appears in the rendered page.
#
#   tests/test_manpages.sh SOURCE_DIR
#
# Exit status 0 when both pages pass, 1 otherwise (also when groff is not
# installed: apt-get install groff-base).
set -u

if [ $# -ne 1 ] || [ ! -d "$1" ]; then
    echo "usage: test_manpages.sh SOURCE_DIR" >&2
    exit 1
fi
src=$1

if ! command -v groff >/dev/null 2>&1; then
    echo "test_manpages.sh: groff is not installed (apt-get install groff-base); cannot check the manual pages" >&2
    exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Prints the option words (-name or +name) of the usage text in a C++ source:
# the string literals from the line that defines usage_msg to the first line
# that ends the definition with a semicolon.
usage_words() {
    awk '
        /usage_msg[[:space:]]*\[\][[:space:]]*=/ { inside = 1 }
        inside {
            line = $0
            while (match(line, /"([^"\\]|\\.)*"/)) {
                print substr(line, RSTART + 1, RLENGTH - 2)
                line = substr(line, RSTART + RLENGTH)
            }
            if ($0 ~ /;[[:space:]]*$/) exit
        }
    ' "$1" |
        sed 's/\\n/ /g' |
        grep -oE '(^|[[:space:][])[-+][A-Za-z][A-Za-z0-9_]*' |
        sed 's/^[[:space:][]*//' |
        sort -u
}

# check PROGRAM EXTRA_WORDS...
check() {
    prog=$1
    shift
    page=$src/man/$prog.1
    source=$src/programs/$prog.cpp
    [ -f "$source" ] || source=$src/programs/$prog/$prog.cpp
    if [ ! -f "$page" ]; then
        fail "$page is missing"
        return
    fi

    # 1. No warnings, in the UTF-8 rendering that man uses on a terminal.
    if ! groff -man -Tutf8 -ww "$page" >/dev/null 2>"$tmp/$prog.warn"; then
        fail "groff failed on $page"
    fi
    if [ -s "$tmp/$prog.warn" ]; then
        fail "groff warns on $page:"
        sed 's/^/    /' "$tmp/$prog.warn" >&2
    fi

    # 2. Option words, looked for in the plain ASCII rendering (where \- is
    # a plain minus sign and there is no overstriking).
    groff -man -Tascii -P-c -P-b -P-o -P-u "$page" >"$tmp/$prog.txt" 2>/dev/null
    if [ ! -f "$source" ]; then
        fail "$source is missing: cannot read the usage text of $prog"
        return
    fi
    words=$(usage_words "$source")
    if [ -z "$words" ]; then
        fail "no option words found in the usage text of $source"
        return
    fi
    for word in $words "$@"; do
        # The word on its own, not part of a longer option or name; its sign
        # goes in brackets to be taken literally.
        sign=$(printf '%s' "$word" | cut -c1)
        name=$(printf '%s' "$word" | cut -c2-)
        if ! grep -qE -- "(^|[^A-Za-z0-9_+-])[$sign]$name([^A-Za-z0-9_]|\$)" "$tmp/$prog.txt"; then
            fail "$page does not mention the option $word"
        fi
    done
    echo "$prog.1: checked $(echo $words "$@" | wc -w) option words"
}

check tabulor +header
check arrayor +twoD

if [ "$failures" -ne 0 ]; then
    echo "test_manpages.sh: $failures failure(s)" >&2
    exit 1
fi
echo "test_manpages.sh: both manual pages pass"
