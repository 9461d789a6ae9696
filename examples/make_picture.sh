#!/bin/sh
# Regenerates examples/mooring.png from the bundled example run.
#
#   examples/make_picture.sh [build_dir]
#
# Run from the project root.  build_dir (default: build) is a CMake build
# directory; it is configured and arrayor is built there when the program is
# missing.  The example is converted with whole (static plus dynamic) values
# into examples/mooring.mat, then GNU Octave draws the picture headless with
# its gnuplot toolkit (Debian packages: octave, gnuplot-nox,
# fonts-freefont-otf).
set -eu

build=${1:-build}

if [ ! -f examples/mooring.dat ] || [ ! -f examples/plot_mooring.m ]; then
    echo "make_picture.sh: run me from the project root" >&2
    exit 1
fi
for program in octave gnuplot cmake; do
    if ! command -v "$program" >/dev/null 2>&1; then
        echo "make_picture.sh: $program is not installed (apt-get install octave gnuplot-nox fonts-freefont-otf cmake)" >&2
        exit 1
    fi
done
if [ ! -d /usr/share/fonts/opentype/freefont ]; then
    echo "make_picture.sh: the FreeFont fonts are not installed (apt-get install fonts-freefont-otf)" >&2
    exit 1
fi

if [ ! -x "$build/arrayor" ]; then
    if [ ! -f "$build/CMakeCache.txt" ]; then
        cmake -S . -B "$build"
    fi
    cmake --build "$build" -j2 --target arrayor
fi

"$build/arrayor" -in examples/mooring.dat -out examples/mooring.mat -totals

# Octave 7 may print "error: ignoring const execution_exception& while
# preparing to exit" when it has no display; it is harmless and left out.
# The exit status is Octave's own.
status_file=$(mktemp)
trap 'rm -f "$status_file"' EXIT
{ octave --no-gui --quiet --norc examples/plot_mooring.m 2>&1; echo $? >"$status_file"; } |
    grep -v 'ignoring const execution_exception' || true
status=$(cat "$status_file")
if [ "$status" -ne 0 ]; then
    echo "make_picture.sh: octave failed (status $status)" >&2
    exit 1
fi
