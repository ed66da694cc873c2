#!/bin/sh
# Workspace Search side by side with find(1), and List of a 50,000-entry folder.
#
#   bench/workspace_vs.sh [path/to/workspace_bench] [rounds]
#
# Generates its data in a temporary folder: 50,000 files in 2,000 folders (300 names hold
# "qz", so the whole tree is walked) and one folder of 50,000 entries. Each round runs
# `find ROOT -name '*qz*'` and one Search as whole processes, alternated so that machine
# load hits both alike, and reports the median wall times and their ratio (goal: < 3).
# List is shown beside `ls -l` of the same folder.
set -eu
bench=${1:-${VESK_BUILD:-build/default}/bench/workspace_bench}
rounds=${2:-9}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

wall_us() { # runs a command, prints its wall time in microseconds
  t0=$(date +%s%N)
  "$@" >/dev/null
  t1=$(date +%s%N)
  echo $(( (t1 - t0) / 1000 ))
}
median() { sort -n | awk '{ v[NR] = $1 } END { m = v[int((NR + 1) / 2)]; printf "%.1f", m / 1000 }'; }

"$bench" --make-tree "$tmp/tree"
"$bench" --make-flat "$tmp/flat/big"
find_hits=$(find "$tmp/tree" -name '*qz*' | wc -l)
vesk_hits=$("$bench" --search "$tmp/tree" qz)
echo "hits: find $find_hits, Search $vesk_hits"

: > "$tmp/find.us"; : > "$tmp/search.us"; : > "$tmp/list.us"; : > "$tmp/ls.us"
i=0
while [ $i -lt "$rounds" ]; do
  wall_us find "$tmp/tree" -name '*qz*' >> "$tmp/find.us"
  wall_us "$bench" --search "$tmp/tree" qz >> "$tmp/search.us"
  wall_us "$bench" --list "$tmp/flat" big >> "$tmp/list.us"
  wall_us ls -l "$tmp/flat/big" >> "$tmp/ls.us"
  i=$((i + 1))
done
f=$(median < "$tmp/find.us")
s=$(median < "$tmp/search.us")
l=$(median < "$tmp/list.us")
k=$(median < "$tmp/ls.us")
echo "find -name '*qz*':   $f ms (median of $rounds)"
echo "workspace Search:    $s ms (whole process)"
echo "ratio Search/find:   $(awk -v a="$s" -v b="$f" 'BEGIN { printf "%.2f", a / b }') (goal < 3)"
echo "List of 50,000:      $l ms (whole process; ls -l of the same folder: $k ms)"
