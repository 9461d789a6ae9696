#!/bin/bash
# A Slurm job array that converts a campaign of results files into
# MAT-files, one run per array task.  From the project's root:
#
#     find runs -name '*.dat' > runs.txt
#     sbatch --array=0-$(($(wc -l < runs.txt) - 1))%50 examples/slurm_convert.sh runs.txt
#
# Task N converts the run named on line N + 1 of the list (one name per
# line), into a MAT-file beside it; "%50" keeps at most 50 tasks running at
# once.  The runs, the list and the program must be on a file system the
# compute nodes share.  The program is $ARRAYOR when it is set, else the
# arrayor on the task's PATH (one installed with cmake --install), else
# build/arrayor under the folder sbatch was run from (the project's root
# above).  Extra arguments after the list go to arrayor (-totals, -global
# ...).
#
# Each task writes its log, arrayor-JOBID_N.log, in the folder sbatch was
# run from; its last line is "exit status S".  A failed conversion fails
# its task, and the logs that do not end with status 0 name the tasks to
# look at (a task stopped by its time limit writes no status line):
#
#     grep -L '^exit status 0$' arrayor-JOBID_*.log
#SBATCH --job-name=arrayor
#SBATCH --cpus-per-task=1
#SBATCH --mem=1G
#SBATCH --time=01:00:00
#SBATCH --output=arrayor-%A_%a.log
set -uo pipefail

list=${1:?usage: slurm_convert.sh LIST [arrayor options]}
shift
task=${SLURM_ARRAY_TASK_ID:?not run as a Slurm array task}
run=$(sed -n "$((task + 1))p" "$list")
if [ -z "$run" ]; then
    echo "slurm_convert.sh: $list has no line $((task + 1))" >&2
    echo "exit status 1"
    exit 1
fi
if [ -n "${ARRAYOR:-}" ]; then
    program=$ARRAYOR
elif command -v arrayor >/dev/null 2>&1; then
    program=arrayor
else
    program=${SLURM_SUBMIT_DIR:-.}/build/arrayor
fi
"$program" -in "$run" "$@"
status=$?
echo "exit status $status"
exit "$status"
