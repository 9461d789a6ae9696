#!/bin/sh
# The README's batch recipes, run on one machine on runs whose names hold
# blanks: find | xargs -0 with arrayor and with tabulor, GNU parallel with
# arrayor, and examples/slurm_convert.sh as the tasks of a job array would
# run it.  Every MAT-file must equal the one a plain "arrayor -in RUN"
# writes, and every table must be there.
#
#     tests/test_batch.sh SOURCE_DIR BUILD_DIR
#
# Exit status 0 when all recipes hold, 1 when one fails, 77 (skipped) when
# GNU parallel is not installed: the other recipes have then passed.
set -eu

src=$1
build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

fail() {
    echo "test_batch.sh: $*" >&2
    exit 1
}

mkdir -p "runs/case one" reference
for name in "runs/case one/run 1.dat" "runs/case one/run 2.dat" "runs/plain.dat"; do
    "$build/mksample" -nodes 8 -duration 2 -sample_dt 0.5 -snap_dt 1 -buoy_dt 0.5 -outputs 2 -out "$name"
done
"$build/mksample" -nodes 6 -static -out "runs/case one/static.dat"
find runs -name '*.dat' | sort >runs.txt
count=$(wc -l <runs.txt)

# The MAT-file of each run, made one at a time.
i=0
while IFS= read -r run; do
    i=$((i + 1))
    "$build/arrayor" -in "$run" -out "reference/$i.mat" || fail "arrayor failed on $run"
done <runs.txt

# Every run's MAT-file is there and equals the reference; then removed.
check_mats() {
    i=0
    while IFS= read -r run; do
        i=$((i + 1))
        mat="${run%.dat}.mat"
        cmp -s "$mat" "reference/$i.mat" || fail "$1: $mat is missing or differs"
        rm "$mat"
    done <runs.txt
}

find runs -name '*.dat' -print0 | xargs -0 -n 1 -P 2 "$build/arrayor" -in 2>xargs.err ||
    fail "xargs with arrayor failed: $(cat xargs.err)"
check_mats "find | xargs arrayor"

find runs -name '*.dat' -print0 |
    xargs -0 -P 2 -I{} "$build/tabulor" -in {} -variables s z x T -static {}.static.txt -snap {}.snap.txt 2>tables.err ||
    fail "xargs with tabulor failed: $(cat tables.err)"
while IFS= read -r run; do
    [ -s "$run.static.txt" ] || fail "find | xargs tabulor: $run.static.txt is missing"
    case $run in
    *static.dat) ;;
    *) [ -s "$run.snap.txt" ] || fail "find | xargs tabulor: $run.snap.txt is missing" ;;
    esac
done <runs.txt

# The job array: task N converts line N + 1, with arrayor found in each
# of its three places: $ARRAYOR, the PATH, and build/arrayor under the
# folder sbatch was run from (here a folder whose build is the build).
# Every task's output ends with its status line.
mkdir submit
ln -s "$build" submit/build
for where in ARRAYOR PATH SUBMIT; do
    task=0
    while [ "$task" -lt "$count" ]; do
        case $where in
        ARRAYOR) ARRAYOR=$build/arrayor SLURM_ARRAY_TASK_ID=$task bash "$src/examples/slurm_convert.sh" runs.txt ;;
        PATH) PATH="$build:$PATH" SLURM_ARRAY_TASK_ID=$task bash "$src/examples/slurm_convert.sh" runs.txt ;;
        SUBMIT) SLURM_SUBMIT_DIR=$tmp/submit SLURM_ARRAY_TASK_ID=$task bash "$src/examples/slurm_convert.sh" runs.txt ;;
        esac >task.log 2>>slurm.err || fail "slurm_convert.sh ($where) failed in task $task: $(cat slurm.err)"
        [ "$(tail -n 1 task.log)" = "exit status 0" ] || fail "slurm_convert.sh ($where): task $task says $(cat task.log)"
        task=$((task + 1))
    done
    check_mats "slurm_convert.sh ($where)"
done
if SLURM_ARRAY_TASK_ID=$count bash "$src/examples/slurm_convert.sh" runs.txt >task.log 2>/dev/null; then
    fail "slurm_convert.sh succeeded past the end of its list"
fi
[ "$(tail -n 1 task.log)" = "exit status 1" ] || fail "slurm_convert.sh past its list says $(cat task.log)"

if ! command -v parallel >/dev/null 2>&1; then
    echo "test_batch.sh: GNU parallel is not installed (apt-get install parallel); its recipe was not run"
    exit 77
fi
find runs -name '*.dat' -print0 | parallel -0 --will-cite --joblog convert.log "$build/arrayor" -in {} 2>parallel.err ||
    fail "parallel with arrayor failed: $(cat parallel.err)"
check_mats "find | parallel arrayor"
# The log has a header line and one line per run, each with exit value 0.
[ "$(awk 'NR > 1 && $7 == 0' convert.log | wc -l)" -eq "$count" ] || fail "convert.log: $(cat convert.log)"
echo "test_batch.sh: $count runs converted by each recipe"
