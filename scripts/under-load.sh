#!/usr/bin/env bash
# Runs a command while every core is kept busy, so a race or a timing assumption that an
# idle machine hides shows up:
#
#   scripts/under-load.sh make test-unit
#   scripts/under-load.sh build/default/src/runner/runner_test --gtest_repeat=100
#
# One busy loop per core (LOAD_LOOPS=<n> to choose another number), started before the
# command and stopped after it, however it ends. Exits with the command's status.
set -uo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi

loops=${LOAD_LOOPS:-$(nproc)}
pids=()
stop_loops() {
  if [ ${#pids[@]} -gt 0 ]; then
    kill "${pids[@]}" 2>/dev/null
    wait "${pids[@]}" 2>/dev/null
  fi
  pids=()
}
trap stop_loops EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for ((i = 0; i < loops; i++)); do
  # A subshell that only spins: no I/O, no forks.
  ( while :; do :; done ) &
  pids+=("$!")
done

"$@"
status=$?
stop_loops
exit "$status"
