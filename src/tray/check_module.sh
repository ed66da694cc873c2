#!/bin/sh
# check_module.sh MODULE: fails unless the tray module holds none of our code besides its own
# (a static library of ours linked in would bring vesk:: symbols, and its state) and exports
# no function besides its two entry points.
set -eu
m=$1
if nm -C --defined-only "$m" | grep 'vesk::'; then
  echo "$m carries code of the program's libraries" >&2
  exit 1
fi
exports=$(nm -D --defined-only "$m" | awk '$2 == "T" { print $3 }' | sort | tr '\n' ' ')
if [ "$exports" != "vesk_tray_entry vesk_tray_probe_entry " ]; then
  echo "$m exports: $exports" >&2
  exit 1
fi
