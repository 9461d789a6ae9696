#!/bin/sh
# Checks the manual pages man/tabulor.1 and man/arrayor.1:
#   - groff renders each of them without a single warning (-ww);
#   - every option word of the program's usage text (what the built program
#     prints for --help), and the plus form of its switch that is on by
#     default, appears in the rendered page.
#
#   tests/test_manpages.sh SOURCE_DIR PROGRAM_DIR
#
# Exit status 0 when both pages pass, 1 otherwise (also when groff is not
# installed: apt-get install groff-base).
set -u

if [ $# -ne 2 ] || [ ! -d "$1" ] || [ ! -d "$2" ]; then
    echo "usage: test_manpages.sh SOURCE_DIR PROGRAM_DIR" >&2
    exit 1
fi
src=$1
bin=$2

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

# Prints the option words (-name or +name) of a program's usage text.
usage_words() {
    "$1" --help |
        grep -oE '(^|[[:space:][])[-+][A-Za-z][A-Za-z0-9_]*' |
        sed 's/^[[:space:][]*//' |
        sort -u
}

# check PROGRAM EXTRA_WORDS...
check() {
    prog=$1
    shift
    page=$src/man/$prog.1
    program=$bin/$prog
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
    if [ ! -x "$program" ]; then
        fail "$program is missing: cannot read the usage text of $prog"
        return
    fi
    words=$(usage_words "$program")
    if [ -z "$words" ]; then
        fail "no option words found in the usage text of $program"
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
