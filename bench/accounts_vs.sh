#!/bin/sh
# What a walk down a chain of folders of the user's own group costs with many local accounts:
# safe_folder_bench's BM_ChainOwnGroup (one walk right after another) and
# BM_ChainOwnGroupAfterPause (one walk 6 s after the last, past the few seconds an answer is
# kept for accounts from a directory service), each against BM_ChainPrivate (0700 folders,
# which ask nothing of the account list), with the machine's accounts and again with 50,000
# more local ones (copies of the account files bound over /etc/passwd and /etc/group in a mount
# namespace of its own). Goal: alike at both counts, 6 s after the last walk too: the account
# list is read once, not again (one read of 50,000 accounts costs several milliseconds). The
# walk 6 s later also pays for a machine woken from idle, a millisecond or two here whatever the
# number of accounts.
#
#   bench/accounts_vs.sh [path/to/safe_folder_bench] [accounts]
set -eu
bench=${1:-${VESK_BUILD:-build/default}/bench/safe_folder_bench}
count=${2:-50000}
[ -x "$bench" ] || { echo "build the safe_folder_bench target first ($bench)" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "needs root to bind account files in a mount namespace" >&2; exit 2; }
command -v unshare >/dev/null || { echo "unshare (util-linux) is not installed" >&2; exit 2; }
bench=$(cd "$(dirname "$bench")" && pwd)/$(basename "$bench")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
cp /etc/passwd "$tmp/passwd"
cp /etc/group "$tmp/group"
awk -v n="$count" 'BEGIN { for (i = 0; i < n; i++) printf "acct%d:x:%d:%d::/nonexistent:/usr/sbin/nologin\n", i, 200000 + i, 200000 + i }' >>"$tmp/passwd"
awk -v n="$count" 'BEGIN { for (i = 0; i < n; i++) printf "acct%d:x:%d:\n", i, 200000 + i }' >>"$tmp/group"
chmod 644 "$tmp/passwd" "$tmp/group"

run() { # label, command prefix...
  label=$1
  shift
  "$@" "$bench" --benchmark_filter='^BM_Chain(Private|OwnGroup|OwnGroupAfterPause)(/|$)' \
    --benchmark_format=json >"$tmp/$label.json" 2>"$tmp/$label.err" ||
    { echo "safe_folder_bench ($label) failed: $(tail -n 1 "$tmp/$label.err")" >&2; exit 1; }
}
run machine env
run many unshare -m --propagation private sh -c \
  "mount --bind $tmp/passwd /etc/passwd && mount --bind $tmp/group /etc/group && exec \"\$@\"" sh

# The real time of one benchmark, in microseconds.
time_of() { # label, benchmark
  awk -v want="\"$2" '
    $1 == "\"name\":" { name = $2 }
    $1 == "\"real_time\":" && index(name, want) == 1 { gsub(/,/, "", $2); t = $2 }
    $1 == "\"time_unit\":" && index(name, want) == 1 { u = $2 }
    END { gsub(/[",]/, "", u); printf "%.6g\n", t * (u == "ns" ? 0.001 : u == "ms" ? 1000 : 1) }' "$tmp/$1.json"
}

machine_accounts=$(wc -l </etc/passwd)
for bm in BM_ChainOwnGroup BM_ChainOwnGroupAfterPause; do
  for label in machine many; do
    p=$(time_of $label BM_ChainPrivate)
    g=$(time_of $label "$bm/")
    [ "$bm" = BM_ChainOwnGroup ] && g=$(time_of $label "$bm\"")
    accounts=$machine_accounts
    [ $label = many ] && accounts=$((machine_accounts + count))
    awk -v b="$bm" -v a="$accounts" -v p="$p" -v g="$g" 'BEGIN {
      printf "%s at %d accounts: %.1f us, 0700 chain %.1f us; ratio %.2f (goal: alike at both counts)\n", b, a, g, p, g / p }'
  done
done
