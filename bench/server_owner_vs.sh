#!/bin/sh
# The dashboard before and after it began to check, once per connection, that the peer's
# socket belongs to our own account: requests per second of the consent list with one request
# per connection (no keep-alive; goal: within 1.3x of before) and with keep-alive connections
# (the request rate of server_consent_wrk.sh; goal: the same within noise), side by side.
#
#   bench/server_owner_vs.sh [build folder] [seconds per round]
#
# "Before" is server_bench built from the commit before the check, once and kept
# (bench/lib/before_bench.sh); VESK_BEFORE_BENCH names an already built one instead. Both
# servers run at once and are measured in turns, five rounds each; each figure is the median
# of its rounds.
set -eu
build=${1:-${VESK_BUILD:-build/default}}
secs=${2:-2}
after=$(cd "$build" 2>/dev/null && pwd)/bench/server_bench
[ -x "$after" ] || { echo "build the server_bench target first ($after)" >&2; exit 2; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 2; }
cd "$(dirname "$0")/.."

before=${VESK_BEFORE_BENCH:-}
if [ -z "$before" ]; then
  . bench/lib/before_bench.sh
  before=$(before_bench src/base/tcp_owner.cc server_bench "the owner check") || exit $?
fi

tmp=$(mktemp -d)
trap 'exec 3>&- 4>&-; wait 2>/dev/null; rm -rf "$tmp"' EXIT INT TERM
mkfifo "$tmp/in-before" "$tmp/in-after"
"$before" --serve-consent "$tmp/port-before" <"$tmp/in-before" &
exec 3>"$tmp/in-before"   # each server stops when its fifo closes
"$after" --serve-consent "$tmp/port-after" <"$tmp/in-after" &
exec 4>"$tmp/in-after"
while [ ! -s "$tmp/port-before" ] || [ ! -s "$tmp/port-after" ]; do sleep 0.05; done

rate() { # side, clients, extra wrk arguments...
  side=$1 c=$2
  shift 2
  t=$(( c < 4 ? c : 4 ))
  wrk -t"$t" -c"$c" -d"${secs}s" "$@" "http://127.0.0.1:$(cat "$tmp/port-$side")/api/consent" |
    awk '/Requests\/sec/ {print $2}'
}
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.0f", v[int((NR + 1) / 2)] }'; }

measure() { # label, goal, clients, extra wrk arguments...
  label=$1 goal=$2 c=$3
  shift 3
  : >"$tmp/before" && : >"$tmp/after"
  for round in 1 2 3 4 5; do
    rate before "$c" "$@" >>"$tmp/before"
    rate after "$c" "$@" >>"$tmp/after"
  done
  b=$(median <"$tmp/before")
  a=$(median <"$tmp/after")
  ratio=$(awk -v b="$b" -v a="$a" 'BEGIN { printf "%.2f", b / a }')
  echo "$label, $c client(s): before $b, after $a requests/s; before/after $ratio ($goal)"
}

measure "GET /api/consent, a new connection per request" "goal: at most 1.3" 1 -H "Connection: close"
measure "GET /api/consent, a new connection per request" "goal: at most 1.3" 32 -H "Connection: close"
measure "GET /api/consent, keep-alive" "goal: 1 within noise" 1
measure "GET /api/consent, keep-alive" "goal: 1 within noise" 32
