#!/bin/sh
# Installs a build of the project into a fresh temporary prefix and builds
# the consumer (tests/consumer/) against that tree, from a copy outside the
# sources, three ways: through the CMake package, through pkg-config in
# CMake, and with the compiler line the README gives for pkg-config.  Each
# build runs on the bundled example and must describe it.
#
#     tests/consumer/run.sh BUILD_DIR
#
# BUILD_DIR is a configured build of the project; the targets the install
# takes are built first when they are not.  Exit status 0 when every way
# built and ran, 1 otherwise.  Nothing is left behind.
set -eu

if [ $# -ne 1 ]; then
    echo "usage: tests/consumer/run.sh BUILD_DIR" >&2
    exit 1
fi
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --build "$build" -j2 --target tabulor arrayor results solver >/dev/null
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
mkdir "$tmp/consumer"
cp "$src/tests/consumer/CMakeLists.txt" "$src/tests/consumer/consumer.cpp" "$tmp/consumer/"
PKG_CONFIG_PATH=$(dirname "$(find "$tmp/prefix" -name tether-solver.pc)")
export PKG_CONFIG_PATH

check() { # way, program
    echo "== consumer through $1"
    "$2" "$src/examples/mooring.dat" >"$tmp/out" || { cat "$tmp/out"; exit 1; }
    cat "$tmp/out"
    grep -q ', 3D, 50 nodes, 5 of 5 snapshots$' "$tmp/out" || {
        echo "run.sh: the consumer through $1 did not describe the example" >&2
        exit 1
    }
}

for way in package pkg-config; do
    cmake -S "$tmp/consumer" -B "$tmp/build-$way" -DCONSUMER_FIND=$way -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
    cmake --build "$tmp/build-$way" >/dev/null
    check "$way (CMake)" "$tmp/build-$way/consumer"
done

# pkg-config's flags carry C++20 (-std=c++20).
# shellcheck disable=SC2046 # pkg-config's flags are words
c++ -o "$tmp/consumer-pc" "$tmp/consumer/consumer.cpp" $(pkg-config --static --cflags --libs tether-solver)
check "pkg-config (compiler line)" "$tmp/consumer-pc"
