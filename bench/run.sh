#!/usr/bin/env bash
# Benchmark of the converters on two realistic 3D dynamic runs.
#
#   bench/run.sh [runs]        (default 3 runs of each command; medians reported)
#
# Builds a Release tree in build-bench and makes the benchmark files once in
# bench/data: a medium run (1000 nodes, 751 snapshots, ~106 MB uncompressed),
# a large one (2000 nodes, 2341 snapshots, ~630 MB uncompressed) and the
# large one with four times the snapshots for the memory check.  Then it
# times side by side, on each of the medium and the large file, its two
# floors: one zlib pass over the file (gzfloor) and one ISA-L pass
# (isalfloor, built when the build finds ISA-L, Debian package libisal-dev;
# without it the figures are against the zlib floor only), tabulor -snap with
# six variables, tabulor -time, arrayor, and arrayor -v7.3 and -netcdf,
# plain and compressed, where the build writes them; on the large file also
# arrayor and -v7.3 on four times the snapshots.  Each file gets a table of
# the medians: wall and processor time, each also as a multiple of either
# floor of that file, and peak resident memory, which comes from
# /usr/bin/time (Debian package "time"); then the other formats as
# multiples of Level 4 on the same file.
# Then the sizes of the MAT-files of the large run, and reading one snapshot
# column of the version 7.3 file with h5py against loading the Level 4 file
# with SciPy (python3-h5py, python3-scipy).  Then a campaign: 500 copies
# of the example converted in each format with GNU parallel, in files per
# second.  Last, the fast value cell is compared with printf over 100
# million values.  Delete bench/data to make
# the files anew (after a change to the sample generator, say).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
build=build-bench
data=bench/data
mkdir -p "$data"

command -v /usr/bin/time >/dev/null || { echo "bench: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }
command -v bc >/dev/null || { echo "bench: bc is missing (apt-get install bc)" >&2; exit 1; }
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DRESULTS_TESTS=OFF >/dev/null
# The ISA-L floor is there when the build found ISA-L.
targets=$(cmake --build "$build" --target help)
if [[ $targets == *isalfloor* ]]; then
  isal=1
  cmake --build "$build" -j2 --target tabulor arrayor mksample gzfloor isalfloor cellcheck >/dev/null
else
  isal=0
  cmake --build "$build" -j2 --target tabulor arrayor mksample gzfloor cellcheck >/dev/null
  echo "bench: this build has no ISA-L (libisal-dev); the figures are against the zlib floor only"
fi

medium=$data/medium.dat
big=$data/big.dat
big4=$data/big4.dat
gen="-sample_dt 0.1 -buoy_dt 0.1 -outputs 20"
[ -f "$medium" ] || "$build/mksample" -nodes 900 -branch 100 -duration 375 $gen -snap_dt 0.5 -out "$medium"
gen="-nodes 1800 -branch 200 -duration 1170 $gen"
[ -f "$big" ] || "$build/mksample" $gen -snap_dt 0.5 -out "$big"
[ -f "$big4" ] || "$build/mksample" $gen -snap_dt 0.125 -out "$big4"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# The sizes of a file: compressed, from the file system, and uncompressed,
# from the floors (which must agree).
for file in "$medium" "$big"; do
  size=$("$build/bench/gzfloor" "$file")
  if ((isal)); then
    size_isal=$("$build/bench/isalfloor" "$file")
    [ "$size" = "$size_isal" ] || { echo "bench: $file: gzfloor makes $size bytes, isalfloor $size_isal" >&2; exit 1; }
  fi
  echo "file: $file, $(du -m "$file" | cut -f1) MB compressed, $((size / 1000000)) MB uncompressed"
done
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"

# The commands, one per line: the file they read (medium or large), a name,
# then the command line, split into words at blanks (the paths here are
# relative to the source tree, or made by mktemp, and hold none).
files="medium large"
commands=""
for file in $files; do
  if [ "$file" = medium ]; then in=$medium; else in=$big; fi
  commands="$commands
$file floor-zlib $build/bench/gzfloor $in"
  if ((isal)); then
    commands="$commands
$file floor-isal $build/bench/isalfloor $in"
  fi
  commands="$commands
$file tabulor-snap $build/tabulor -in $in -variables z x T Sn Mb B0 -snap $out/snap.txt
$file tabulor-time $build/tabulor -in $in -variables z x T Sn Mb B0 -time $out/time.txt
$file arrayor $build/arrayor -in $in -out $out/$file.mat"
done
commands="${commands#$'\n'}
large arrayor-4x-snapshots $build/arrayor -in $big4 -out $out/big4.mat"
# Version 7.3, where the build can write it.
if "$build/arrayor" -v7.3 -in /dev/null -out "$out/probe.mat" 2>&1 | grep -q "cannot write version 7.3"; then
  echo "bench: this build cannot write version 7.3 MAT-files; they are left out"
else
  for file in $files; do
    if [ "$file" = medium ]; then in=$medium; else in=$big; fi
    commands="$commands
$file arrayor-v7.3 $build/arrayor -v7.3 -in $in -out $out/${file}73.mat
$file arrayor-v7.3-compress $build/arrayor -v7.3 -compress -in $in -out $out/${file}73z.mat"
  done
  commands="$commands
large arrayor-v7.3-4x $build/arrayor -v7.3 -in $big4 -out $out/big473.mat"
fi
# NetCDF-4, where the build can write it.
if "$build/arrayor" -netcdf -in /dev/null -out "$out/probe.nc" 2>&1 | grep -q "cannot write NetCDF-4"; then
  echo "bench: this build cannot write NetCDF-4 files; they are left out"
else
  for file in $files; do
    if [ "$file" = medium ]; then in=$medium; else in=$big; fi
    commands="$commands
$file arrayor-netcdf $build/arrayor -netcdf -in $in -out $out/$file.nc
$file arrayor-netcdf-compress $build/arrayor -netcdf -compress -in $in -out $out/${file}z.nc"
  done
fi

# Runs every command once per round, $runs rounds, so that a slow spell of
# the machine falls on all of them alike.  Each run appends "FILE NAME wall
# cpu kB" to $out/runs: wall time and processor time (user + system) in
# seconds, peak resident set in kB.  Processor time is the steadier figure
# when something else shares the machine.
: >"$out/runs"
for ((i = 0; i < runs; i++)); do
  while read -r file name command; do
    # Each run makes its outputs anew, as a conversion of a new run does: the
    # outputs of the round before, still being written to the disk, are
    # removed first (outside the timing).  Replacing them instead would time
    # the kernel writing them out while the new ones are written, since the
    # programs keep an output's old content until the new one is complete.
    rm -f "$out"/*.txt "$out"/*.mat "$out"/*.nc
    # shellcheck disable=SC2086 # the command line is split into words on purpose
    /usr/bin/time -f "%e %U %S %M" -o "$out/time" $command </dev/null >/dev/null
    read -r secs user sys kb <"$out/time"
    echo "$file $name $secs $(printf '%.2f' "$(echo "$user + $sys" | bc -l)") $kb" >>"$out/runs"
  done <<<"$commands"
done

median() {
  sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

# x / y to two decimals.
ratio() {
  printf '%.2f' "$(echo "$1 / $2" | bc -l)"
}

# A table for each file: one line per command with its median wall s, the
# multiples of the floors' medians, its median cpu s, the same multiples, and
# its largest peak MB.
for file in $files; do
  results=$(
    while read -r f name _; do
      [ "$f" = "$file" ] || continue
      wall=$(awk -v f="$f" -v n="$name" '$1 == f && $2 == n {print $3}' "$out/runs" | median)
      cpu=$(awk -v f="$f" -v n="$name" '$1 == f && $2 == n {print $4}' "$out/runs" | median)
      peak=$(awk -v f="$f" -v n="$name" '$1 == f && $2 == n && $5 > p {p = $5} END {print int(p / 1024)}' "$out/runs")
      echo "$name $wall $cpu $peak"
    done <<<"$commands"
  )
  zlib_wall=$(echo "$results" | awk '$1 == "floor-zlib" {print $2}')
  zlib_cpu=$(echo "$results" | awk '$1 == "floor-zlib" {print $3}')
  echo
  if [ "$file" = medium ]; then echo "medium file, $medium:"; else echo "large file, $big:"; fi
  if ((isal)); then
    isal_wall=$(echo "$results" | awk '$1 == "floor-isal" {print $2}')
    isal_cpu=$(echo "$results" | awk '$1 == "floor-isal" {print $3}')
    printf '%-22s %8s %7s %7s %8s %7s %7s %8s\n' command "wall s" "x zlib" "x ISA-L" "cpu s" "x zlib" "x ISA-L" "peak MB"
    echo "$results" | while read -r name secs cpu mb; do
      printf '%-22s %8s %7s %7s %8s %7s %7s %8s\n' "$name" "$secs" "$(ratio "$secs" "$zlib_wall")" \
        "$(ratio "$secs" "$isal_wall")" "$cpu" "$(ratio "$cpu" "$zlib_cpu")" "$(ratio "$cpu" "$isal_cpu")" "$mb"
    done
  else
    printf '%-22s %8s %7s %8s %7s %8s\n' command "wall s" "x zlib" "cpu s" "x zlib" "peak MB"
    echo "$results" | while read -r name secs cpu mb; do
      printf '%-22s %8s %7s %8s %7s %8s\n' "$name" "$secs" "$(ratio "$secs" "$zlib_wall")" \
        "$cpu" "$(ratio "$cpu" "$zlib_cpu")" "$mb"
    done
  fi
done

# The other formats against Level 4 (arrayor) on the same file, wall and
# processor time.
for file in $files; do
  level4=$(awk -v f="$file" '$1 == f && $2 == "arrayor"' "$out/runs")
  [ -n "$level4" ] || continue
  l4_wall=$(echo "$level4" | awk '{print $3}' | median)
  l4_cpu=$(echo "$level4" | awk '{print $4}' | median)
  lines=$(
    while read -r f name _; do
      [ "$f" = "$file" ] && [[ $name == arrayor-v7.3* || $name == arrayor-netcdf* ]] && [[ $name != *-4x ]] || continue
      wall=$(awk -v f="$f" -v n="$name" '$1 == f && $2 == n {print $3}' "$out/runs" | median)
      cpu=$(awk -v f="$f" -v n="$name" '$1 == f && $2 == n {print $4}' "$out/runs" | median)
      printf '%-24s %9s %9s\n' "$name" "$(ratio "$wall" "$l4_wall")" "$(ratio "$cpu" "$l4_cpu")"
    done <<<"$commands"
  )
  [ -n "$lines" ] || continue
  echo
  echo "$file file, against arrayor (Level 4):"
  printf '%-24s %9s %9s\n' command "x wall" "x cpu"
  echo "$lines"
done

# The MAT-files, made once more to be kept, and one snapshot read two ways.
if [[ $commands == *arrayor-v7.3* ]]; then
  "$build/arrayor" -in "$big" -out "$out/big.mat" 2>/dev/null
  "$build/arrayor" -v7.3 -in "$big" -out "$out/big73.mat" 2>/dev/null
  "$build/arrayor" -v7.3 -compress -in "$big" -out "$out/big73z.mat" 2>/dev/null
  echo
  if [[ $commands == *arrayor-netcdf* ]]; then
    "$build/arrayor" -netcdf -in "$big" -out "$out/big.nc" 2>/dev/null
    "$build/arrayor" -netcdf -compress -in "$big" -out "$out/bigz.nc" 2>/dev/null
  fi
  for f in big.mat big73.mat big73z.mat big.nc bigz.nc; do
    if [ -e "$out/$f" ]; then printf '%-12s %6d MB\n' "$f" "$(($(stat -c %s "$out/$f") / 1000000))"; fi
  done
  if /usr/bin/python3 -c "import h5py, scipy" 2>/dev/null; then
    /usr/bin/python3 - "$out/big.mat" "$out/big73.mat" <<'PY'
import sys, time
import h5py, numpy as np, scipy.io
level4, v73 = sys.argv[1], sys.argv[2]
def best(f, n=3):
    times = []
    for _ in range(n):
        t = time.perf_counter(); value = f(); times.append(time.perf_counter() - t)
    return min(times), value
whole, a = best(lambda: scipy.io.loadmat(level4)["T_s"][:, 1000])
one, b = best(lambda: scipy.io.loadmat(level4, variable_names=["T_s"])["T_s"][:, 1000])
def column():
    with h5py.File(v73, "r") as f:
        return f["T_s"][1000]
part, c = best(column)
assert np.array_equal(a, c) and np.array_equal(b, c)
print("snapshot 1001 of T_s: h5py from the 7.3 file %.4f s; SciPy loading the Level 4 file %.3f s (%.0fx), "
      "only its T_s %.3f s (%.0fx)" % (part, whole, whole / part, one, one / part))
PY
  fi
fi

# A campaign of small runs: 500 copies of the example converted on every
# core with GNU parallel, in files per second for each format, beside
# gzip -dc of the same files.  Here the cost of starting a conversion
# counts as much as the conversion.
if command -v parallel >/dev/null; then
  camp="$out/campaign"
  mkdir -p "$camp"
  for i in $(seq 1 500); do cp examples/mooring.dat "$camp/run$i.dat"; done
  # Files per second of a command run on every file ({} its name, {.} without .dat).
  per_second() {
    rm -f "$camp"/*.mat "$camp"/*.nc "$camp"/*.out
    local start end
    start=$(date +%s.%N)
    find "$camp" -name '*.dat' | parallel -j"$(nproc)" "$1"
    end=$(date +%s.%N)
    printf '%.0f' "$(echo "500 / ($end - $start)" | bc -l)"
  }
  echo
  echo "campaign: 500 copies of examples/mooring.dat on $(nproc) cores (GNU parallel), files per second:"
  gz=$(per_second "gzip -dc {} >{.}.out")
  printf '%-22s %8s\n' "gzip -dc" "$gz"
  for format in "" -v7.3 -netcdf; do
    suffix=.mat
    [ "$format" = -netcdf ] && suffix=.nc
    if "$build/arrayor" $format -in examples/mooring.dat -out "$camp/probe$suffix" 2>/dev/null; then
      rate=$(per_second "$build/arrayor $format -in {} -out {.}$suffix 2>/dev/null")
      printf '%-22s %8s %6s x gzip -dc\n' "arrayor ${format:-(Level 4)}" "$rate" "$(ratio "$rate" "$gz")"
    fi
  done
fi
echo
"$build/bench/cellcheck" 100000000
