#!/bin/sh
# Journal Verify side by side with sha256sum(1), with peak memory.
#
#   bench/journal_vs.sh [path/to/journal_bench] [rounds] [entries]
#
# Writes a valid ledger of 1,000,000 entries (by default) in a temporary folder, then runs
# Verify (as a whole process) and `sha256sum` over it, alternated so that machine load hits
# both alike. Reports the median wall times, their ratio (goal: < 4) and the peak resident
# memory of each.
set -eu
bench=${1:-${VESK_BUILD:-build/default}/bench/journal_bench}
rounds=${2:-7}
entries=${3:-1000000}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

"$bench" --make-ledger "$tmp/journal.jsonl" "$entries"
size=$(stat -c %s "$tmp/journal.jsonl")
echo "ledger: $entries entries, $((size / 1048576)) MiB; $("$bench" --verify "$tmp/journal.jsonl")"
cat "$tmp/journal.jsonl" > /dev/null  # both start from a cached file

: > "$tmp/v"; : > "$tmp/s"
i=0
while [ $i -lt "$rounds" ]; do
  /usr/bin/time -f "%e %M" -a -o "$tmp/v" "$bench" --verify "$tmp/journal.jsonl" > /dev/null
  /usr/bin/time -f "%e %M" -a -o "$tmp/s" sha256sum "$tmp/journal.jsonl" > /dev/null
  i=$((i + 1))
done
v=$(cut -d' ' -f1 "$tmp/v" | median)
s=$(cut -d' ' -f1 "$tmp/s" | median)
vm=$(cut -d' ' -f2 "$tmp/v" | sort -n | tail -1)
sm=$(cut -d' ' -f2 "$tmp/s" | sort -n | tail -1)
echo "sha256sum:        $s s, peak $sm KiB (median of $rounds)"
echo "journal Verify:   $v s, peak $vm KiB (whole process)"
echo "ratio Verify/sha: $(awk -v a="$v" -v b="$s" 'BEGIN { printf "%.2f", a / b }') (goal < 4)"
