#!/bin/sh
# GET "/api/consent" requests per second with 1 and 32 concurrent keep-alive clients (wrk),
# against the dashboard server of server_bench holding 3 open and 20 closed questions.
#
#   bench/server_consent_wrk.sh [build folder]   (default: build/release)
set -eu
build=${1:-build/release}
bin=$build/bench/server_bench
[ -x "$bin" ] || { echo "build the server_bench target first ($bin)" >&2; exit 2; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'exec 3>&-; wait 2>/dev/null; rm -rf "$tmp"' EXIT
mkfifo "$tmp/stdin"
"$bin" --serve-consent "$tmp/port" <"$tmp/stdin" &
exec 3>"$tmp/stdin"   # the server stops when this closes
while [ ! -s "$tmp/port" ]; do sleep 0.05; done
url="http://127.0.0.1:$(cat "$tmp/port")/api/consent"

for c in 1 32; do
  t=$(( c < 4 ? c : 4 ))
  rps=$(wrk -t"$t" -c"$c" -d5s "$url" | awk '/Requests\/sec/ {print $2}')
  echo "GET /api/consent, $c concurrent client(s): $rps requests/s"
done
