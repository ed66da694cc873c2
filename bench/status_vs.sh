#!/bin/sh
# "/api/status" polls over ledgers of 10,000 and 1,000,000 entries, side by side with
# sha256sum(1) of the same file.
#
#   bench/status_vs.sh [path/to/server_bench] [rounds]
#
# For each ledger: sha256sum of the file (median wall time of `rounds` whole runs), then
# the status poll with 1 and 8 concurrent pollers (keep-alive connections that poll
# together), idle, with one append of ours before each round, and with a touch by someone
# else before each round (the full check). Goals: an idle poll on 1,000,000 entries within
# 2x of one on 10,000; 8 concurrent pollers never slower than one full check; a poll after
# one of our appends costs only its new lines (about the same on both ledgers).
set -eu
bench=${1:-${VESK_BUILD:-build/default}/bench/server_bench}
rounds=${2:-20}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

ms() { # runs a command, prints its wall time in microseconds
  t0=$(date +%s%N)
  "$@" >/dev/null
  t1=$(date +%s%N)
  echo $(( (t1 - t0) / 1000 ))
}
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] / 1000 }'; }

for entries in 10000 1000000; do
  ledger="$tmp/journal-$entries.jsonl"
  "$bench" --make-ledger "$ledger" "$entries"
  cat "$ledger" > /dev/null  # every reader starts from a cached file
  size=$(stat -c %s "$ledger")
  i=0
  : > "$tmp/sha"
  while [ $i -lt 7 ]; do ms sha256sum "$ledger" >> "$tmp/sha"; i=$((i + 1)); done
  echo "ledger: $entries entries, $((size / 1024)) KiB; sha256sum $(median < "$tmp/sha") ms (median of 7)"
  # The slow full check needs fewer rounds to say the same.
  r=$rounds
  [ "$entries" -ge 1000000 ] && r=$(( rounds / 4 > 3 ? rounds / 4 : 3 ))
  for mode in idle append outside; do
    n=$rounds
    [ "$mode" = outside ] && n=$r
    for pollers in 1 8; do
      printf '  '
      "$bench" --status-poll "$ledger" "$pollers" "$mode" "$n"
    done
  done
done
