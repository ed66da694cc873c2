#!/bin/sh
# A confined run before and after the runner began to check that every folder it binds lies
# in a chain nobody else can rename (per bound folder a readlink and an fstat of its
# descriptor, an lstat of each folder of its chain, and the account database for each
# group-writable one): /bin/true through the runner with bubblewrap, side by side, by wall
# time and by the runner's own CPU time (goal: after/before at most 1.05).
#
#   bench/runner_chain_vs.sh [path/to/runner_bench] [earlier runner_bench] [rounds] [seconds]
#
# "Before" is runner_bench built from the commit before the check (the parent of the commit
# that added src/base/safe_folder.cc), once and kept (bench/lib/before_bench.sh); the second
# argument, or VESK_BEFORE_BENCH, names an already built one instead. Each round runs every
# confined benchmark once in each program, one right after the other and in the other order
# the next round, so that a load that drifts hits both alike; each figure is the median of
# its rounds (5 by default, each benchmark run for about `seconds`, default 1). bwrap by hand
# runs the same command line in both programs: its after/before shows the noise of the
# machine.
set -eu
after=${1:-${VESK_BUILD:-build/default}/bench/runner_bench}
before=${2:-${VESK_BEFORE_BENCH:-}}
rounds=${3:-5}
secs=${4:-1}
[ -x "$after" ] || { echo "build the runner_bench target first ($after)" >&2; exit 2; }
after=$(cd "$(dirname "$after")" && pwd)/$(basename "$after")
if [ -n "$before" ]; then
  [ -x "$before" ] || { echo "the earlier runner_bench is not there ($before)" >&2; exit 2; }
  before=$(cd "$(dirname "$before")" && pwd)/$(basename "$before")
fi
command -v bwrap >/dev/null || { echo "bwrap is not installed" >&2; exit 2; }
cd "$(dirname "$0")/.."

if [ -z "$before" ]; then
  . bench/lib/before_bench.sh
  before=$(before_bench src/base/safe_folder.cc runner_bench "the chain check") || exit $?
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

# One field of the single benchmark in a JSON report; times in microseconds.
field() { # json file, key
  awk -v key="\"$2\":" '
    { gsub(/[",]/, "", $2) }
    $1 == "\"error_message\":" { print "runner_chain_vs.sh: " $0 > "/dev/stderr"; err = 1; exit }
    $1 == key { v = $2 }
    $1 == "\"time_unit\":" { u = $2 }
    END {
      if (err || v == "") exit 1
      if (key ~ /_time":$/) v *= (u == "ns" ? 0.001 : u == "ms" ? 1000 : u == "s" ? 1e6 : 1)
      printf "%.6g\n", v
    }' "$1"
}

run() { # side, benchmark
  bin=$before
  [ "$1" = after ] && bin=$after
  out=$tmp/$1-$2.json
  "$bin" --benchmark_filter="^$2/" --benchmark_min_time="$secs" --benchmark_format=json \
    >"$out" 2>"$tmp/$1-$2.err" ||
    { echo "runner_bench ($1) failed: $(tail -n 1 "$tmp/$1-$2.err")" >&2; exit 1; }
  case $2 in
    BM_RunnerConfined)
      field "$out" real_time >>"$tmp/$1.wall"
      field "$out" cpu_time >>"$tmp/$1.cpu" ;;
    BM_ConfinedInterleaved)
      field "$out" runner_us >>"$tmp/$1.interleaved"
      field "$out" ratio >>"$tmp/$1.by_hand_ratio" ;;
    BM_BwrapByHand)
      field "$out" real_time >>"$tmp/$1.bwrap" ;;
  esac
}

round=1
while [ $round -le "$rounds" ]; do
  for bm in BM_RunnerConfined BM_ConfinedInterleaved BM_BwrapByHand; do
    first=before second=after
    [ $((round % 2)) -eq 1 ] || { first=after second=before; }
    run $first $bm
    run $second $bm
  done
  round=$((round + 1))
done

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

measure() { # label, measure, unit (ms, us or none), goal
  b=$(median <"$tmp/before.$2")
  a=$(median <"$tmp/after.$2")
  awk -v l="$1" -v b="$b" -v a="$a" -v u="$3" -v g="$4" 'BEGIN {
    d = (u == "ms" ? 1000 : 1)
    f = (u == "none" ? "%.3f" : "%.1f")
    s = (u == "none" ? "" : " " u)
    printf "%s: before " f "%s, after " f "%s; after/before %.3f (%s)\n",
      l, b / d, s, a / d, s, a / b, g
  }'
}

measure "confined run through the runner, wall time" wall ms "goal: at most 1.05"
measure "confined run through the runner, its CPU time" cpu us "the check's own cost"
measure "confined run alternated with bwrap by hand, the runner's wall time" interleaved ms \
  "goal: at most 1.05"
measure "confined run alternated with bwrap by hand, runner/by hand" by_hand_ratio none \
  "goal: at most 1.05"
measure "bwrap by hand, the same command line in both" bwrap ms "noise: 1 within it"
