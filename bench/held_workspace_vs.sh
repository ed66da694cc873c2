#!/bin/sh
# The workspace held from the walk that judges it: Search, List and the start, before and after,
# side by side in one run (goal: after/before at most 1.05 for each).
#
#   bench/held_workspace_vs.sh [build folder] [rounds]
#
# "Before" is workspace_bench and vesk built from the commit before this script was added
# (bench/lib/before_bench.sh), once and kept; VESK_BEFORE_BUILD names an already built tree
# instead (one holding bench/workspace_bench and vesk). Each round runs one Search of a
# 50,000-file tree and one List of a 50,000-entry folder in each program as whole processes,
# one right after the other and in the other order the next round, so that a load that drifts
# hits both alike; each figure is the median of its rounds (9 by default). The start is
# startup_bench with VESK_BEFORE_BIN set, which runs both programs in turn in each iteration.
set -eu
build=${1:-${VESK_BUILD:-build/default}}
rounds=${2:-9}
build=$(cd "$build" 2>/dev/null && pwd) || { echo "no build folder $1" >&2; exit 2; }
[ -x "$build/bench/workspace_bench" ] || { echo "build the workspace_bench target first" >&2; exit 2; }
[ -x "$build/bench/startup_bench" ] || { echo "build the startup_bench target first" >&2; exit 2; }
cd "$(dirname "$0")/.."

if [ -n "${VESK_BEFORE_BUILD:-}" ]; then
  before_dir=$VESK_BEFORE_BUILD
else
  . bench/lib/before_bench.sh
  wb=$(before_bench bench/held_workspace_vs.sh workspace_bench "the held workspace") || exit $?
  before_dir=$(dirname "$(dirname "$wb")")
  if [ ! -x "$before_dir/vesk" ]; then
    cmake --build "$before_dir" -j 4 --target vesk >"$before_dir/build-vesk.log" 2>&1 ||
      { echo "building the earlier vesk failed (see $before_dir/build-vesk.log)" >&2; exit 1; }
  fi
fi
[ -x "$before_dir/bench/workspace_bench" ] && [ -x "$before_dir/vesk" ] ||
  { echo "the earlier build lacks workspace_bench or vesk ($before_dir)" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

wall_us() { # runs a command, prints its wall time in microseconds
  t0=$(date +%s%N)
  "$@" >/dev/null
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

"$build/bench/workspace_bench" --make-tree "$tmp/tree"
"$build/bench/workspace_bench" --make-flat "$tmp/flat/big"
a_hits=$("$build/bench/workspace_bench" --search "$tmp/tree" qz)
b_hits=$("$before_dir/bench/workspace_bench" --search "$tmp/tree" qz)
[ "$a_hits" = "$b_hits" ] || { echo "Search differs: after $a_hits, before $b_hits" >&2; exit 1; }

one() { # side
  bin=$build/bench/workspace_bench
  [ "$1" = before ] && bin=$before_dir/bench/workspace_bench
  wall_us "$bin" --search "$tmp/tree" qz >>"$tmp/$1.search"
  wall_us "$bin" --list "$tmp/flat" big >>"$tmp/$1.list"
}
: >"$tmp/before.search"; : >"$tmp/after.search"; : >"$tmp/before.list"; : >"$tmp/after.list"
i=1
while [ $i -le "$rounds" ]; do
  if [ $((i % 2)) -eq 1 ]; then one before; one after; else one after; one before; fi
  i=$((i + 1))
done

ratio() { # label, measure
  b=$(median <"$tmp/before.$2")
  a=$(median <"$tmp/after.$2")
  awk -v l="$1" -v b="$b" -v a="$a" 'BEGIN {
    printf "%s: before %.1f ms, after %.1f ms; after/before %.3f (goal: at most 1.05)\n",
      l, b / 1000, a / 1000, a / b }'
}
ratio "workspace Search of 50,000 files (whole process)" search
ratio "workspace List of 50,000 entries (whole process)" list

VESK_BIN=$build/vesk VESK_BEFORE_BIN=$before_dir/vesk "$build/bench/startup_bench" \
  --benchmark_filter='version|mcp_first_reply' --benchmark_format=json >"$tmp/start.json"
awk '
  /"name":/ { gsub(/[",]/, "", $2); n = $2 }
  /"vesk_ms":/ { gsub(/,/, "", $2); v[n] = $2 }
  /"before_ms":/ { gsub(/,/, "", $2); b[n] = $2 }
  END {
    for (k in v) if (b[k] > 0)
      printf "start, %s: before %.2f ms, after %.2f ms; after/before %.3f (goal: at most 1.05)\n",
        k, b[k], v[k], v[k] / b[k]
  }' "$tmp/start.json"
