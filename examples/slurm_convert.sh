#!/bin/bash
# A Slurm job array that converts a campaign of results files into
# MAT-files, one run per array task.
#
#     find runs -name '*.dat' > runs.txt
#     sbatch --array=0-$(($(wc -l < runs.txt) - 1))%50 examples/slurm_convert.sh runs.txt
#
# Task N converts the run named on line N + 1 of the list (one name per
# line), into a MAT-file beside it; "%50" keeps at most 50 tasks running at
# once.  arrayor must be on the PATH of the compute nodes (cmake --install)
# and the runs on a file system they share.  Extra arguments after the list
# go to arrayor (-totals, -global ...).  A failed conversion fails its task,
# and "sacct -j JOBID" lists those.
#SBATCH --job-name=arrayor
#SBATCH --cpus-per-task=1
#SBATCH --mem=1G
#SBATCH --time=01:00:00
#SBATCH --output=arrayor-%A_%a.log
set -euo pipefail

list=${1:?usage: slurm_convert.sh LIST [arrayor options]}
shift
task=${SLURM_ARRAY_TASK_ID:?not run as a Slurm array task}
run=$(sed -n "$((task + 1))p" "$list")
if [ -z "$run" ]; then
    echo "slurm_convert.sh: $list has no line $((task + 1))" >&2
    exit 1
fi
exec arrayor -in "$run" "$@"
