#!/bin/sh
# Builds the fuzz targets with clang, writes the seed corpus and runs each
# target in turn, one process at a time.
#
#     fuzz/run.sh [SECONDS] [BUILD_DIR]
#
# SECONDS (default 60) is each target's time (-max_total_time).  SECONDS 0
# is the long run: each target runs for FUZZ_RUNS executions instead
# (default 10000000, -runs=), with no time limit, e.g.
#
#     fuzz/run.sh 0 build-fuzz                      # ten million each
#     FUZZ_RUNS=1000000 fuzz/run.sh 0 build-fuzz    # one million each
#     FUZZ_TARGETS=fuzz_code fuzz/run.sh 0          # one target only
#
# BUILD_DIR (default build-fuzz, relative to the source tree) holds
# everything the runs make: the build, the seeds (corpus-seed/), the corpus
# each target grows (corpus/TARGET/, kept between runs), the logs (logs/)
# and the inputs of any finding (artifacts/).  Nothing is written in the
# sources.
#
# Limits: -rss_limit_mb=2048, -timeout=10 seconds per input, a -max_len per
# target.  The status is 0 when no target found anything, 1 otherwise (a
# crash, a leak, a timeout, running out of memory, any sanitizer report),
# 2 when the build or the seeds fail.
set -u

SECONDS_EACH=${1:-60}
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${2:-build-fuzz}
case $BUILD in
/*) ;;
*) BUILD=$SRC/$BUILD ;;
esac
RUNS=${FUZZ_RUNS:-10000000}
TARGETS=${FUZZ_TARGETS:-"fuzz_results fuzz_options fuzz_code"}

cmake -S "$SRC" -B "$BUILD" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DRESULTS_FUZZ=ON -DRESULTS_TESTS=OFF >/dev/null || exit 2
cmake --build "$BUILD" -j2 --target make_corpus $TARGETS >/dev/null || {
    cmake --build "$BUILD" -j1 --target make_corpus $TARGETS
    exit 2
}
"$BUILD/fuzz/make_corpus" "$BUILD/corpus-seed" || exit 2
mkdir -p "$BUILD/artifacts" "$BUILD/logs" || exit 2

status=0
summary=""
for target in $TARGETS; do
    case $target in
    fuzz_results) max_len=65536; extra="-close_fd_mask=2"; seeds=results ;; # the reader's messages
    fuzz_options) max_len=4096; extra=""; seeds=options ;;
    fuzz_code) max_len=20000; extra=""; seeds=code ;;
    *) echo "run.sh: no target $target" >&2; exit 2 ;;
    esac
    if [ "$SECONDS_EACH" -eq 0 ]; then
        length="-runs=$RUNS"
    else
        length="-max_total_time=$SECONDS_EACH"
    fi
    corpus=$BUILD/corpus/$target
    log=$BUILD/logs/$target.log
    mkdir -p "$corpus" || exit 2
    echo "== $target ($length)"
    start=$(date +%s)
    "$BUILD/fuzz/$target" "$corpus" "$BUILD/corpus-seed/$seeds" $length -rss_limit_mb=2048 -timeout=10 \
        -max_len=$max_len -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$target-" $extra \
        >"$log" 2>&1
    rc=$?
    end=$(date +%s)
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1)
    files=$(ls "$corpus" | wc -l)
    line="$target: ${execs:-?} executions, ${rate:-?} exec/s, $((end - start)) s, corpus $files files, ${cov:-cov: ?}"
    if [ $rc -ne 0 ] || grep -q -E 'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer)|runtime error:|SUMMARY: ' "$log"; then
        line="$line -- FINDING (exit $rc), see $log and $BUILD/artifacts/"
        grep -E 'ERROR:|runtime error:|SUMMARY:|broken promise' "$log" | head -n 5
        status=1
    fi
    echo "$line"
    summary="$summary$line
"
done
echo "== summary"
printf '%s' "$summary"
exit $status
