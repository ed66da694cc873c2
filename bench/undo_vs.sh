#!/bin/sh
# An undo that checks its snapshot and the folders the job used: the snapshot and undo of a job
# naming 10,000 sources (jobs_bench's BM_SnapshotAndUndo), before and after, side by side in one
# run (goal: after/before at most 1.10).
#
#   bench/undo_vs.sh [build folder] [rounds]
#
# "Before" is jobs_bench built from the commit before this script was added
# (bench/lib/before_bench.sh), once and kept; VESK_BEFORE_BUILD names an already built tree
# instead (one holding bench/jobs_bench). Each round runs the benchmark once in each program as a
# whole process, one right after the other and in the other order the next round, so that a load
# that drifts hits both alike; each figure is the median of its rounds (5 by default).
set -eu
build=${1:-${VESK_BUILD:-build/default}}
rounds=${2:-5}
build=$(cd "$build" 2>/dev/null && pwd) || { echo "no build folder $1" >&2; exit 2; }
[ -x "$build/bench/jobs_bench" ] || { echo "build the jobs_bench target first" >&2; exit 2; }
cd "$(dirname "$0")/.."

if [ -n "${VESK_BEFORE_BUILD:-}" ]; then
  before=$VESK_BEFORE_BUILD/bench/jobs_bench
else
  . bench/lib/before_bench.sh
  before=$(before_bench bench/undo_vs.sh jobs_bench "the undo that checks its snapshot") || exit $?
fi
[ -x "$before" ] || { echo "the earlier build lacks jobs_bench ($before)" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

one() { # side, program: the mean time of one iteration, in milliseconds
  "$2" --benchmark_filter=BM_SnapshotAndUndo --benchmark_format=json 2>/dev/null |
    awk '/"real_time":/ { gsub(/,/, "", $2); print $2; exit }' >>"$tmp/$1"
}
: >"$tmp/before"; : >"$tmp/after"
i=1
while [ "$i" -le "$rounds" ]; do
  if [ $((i % 2)) -eq 1 ]; then one before "$before"; one after "$build/bench/jobs_bench"; else
    one after "$build/bench/jobs_bench"; one before "$before"; fi
  i=$((i + 1))
done
b=$(median <"$tmp/before")
a=$(median <"$tmp/after")
awk -v b="$b" -v a="$a" 'BEGIN {
  printf "snapshot and undo of 10,000 sources: before %.1f ms, after %.1f ms; after/before %.3f (goal: at most 1.10)\n",
    b, a, a / b }'
