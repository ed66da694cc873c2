#!/usr/bin/env bash
# Runs every benchmark and prints one table.
#
#   bench/run.sh [-b BUILD] [PATTERN...]
#
# BUILD is the build folder (default: $VESK_BUILD, else build/default). A PATTERN keeps only
# the benchmarks whose name contains it.
#
# Found, not listed:
#   - Google Benchmark programs: every bench/*.cc and src/*/*_bench.cc that includes
#     <benchmark/benchmark.h>, run from BUILD/bench/ under its own name; one row per case with
#     its time and counters.
#   - Side-by-side scripts: bench/*.sh and bench/*.mjs; one row per line they print. They get
#     VESK_BIN (BUILD/vesk) and VESK_BUILD in the environment and, when their usage line
#     ("#   bench/NAME [placeholder] ...") names one, a first argument: "[path/to/X]" becomes
#     BUILD/bench/X, "[build folder]" becomes BUILD.
# A benchmark that is not built, or a script that stops on something it does not find (a
# program, a package, a built target), gives a "skipped" row with the reason; any other
# failure a "FAILED" row, and the status is 1.
set -uo pipefail
cd "$(dirname "$0")/.."

build=${VESK_BUILD:-build/default}
if [ "${1:-}" = "-b" ]; then
  build=$2
  shift 2
fi
build=$(cd "$build" 2>/dev/null && pwd) || { echo "run.sh: no build folder ${VESK_BUILD:-build/default}" >&2; exit 2; }
patterns=("$@")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
rows=$tmp/rows
: >"$rows"
failed=0

wanted() {
  [ ${#patterns[@]} -eq 0 ] && return 0
  for p in "${patterns[@]}"; do
    case $1 in *"$p"*) return 0 ;; esac
  done
  return 1
}

row() { printf '%s\t%s\n' "$1" "$2" >>"$rows"; }

# The last non-empty line of a file, for a one-line reason.
reason() { grep -v '^[[:space:]]*$' "$1" | tail -n 1 | cut -c1-160; }

# A failure caused by something missing is a skip.
missing() {
  grep -qiE 'not installed|not found|cannot find|no such file|ERR_MODULE_NOT_FOUND|build the .* first|is not there|could not be started' "$1"
}

# ---- Google Benchmark programs ----
gbench_rows() { # json file, program name
  node -e '
    const fs = require("fs");
    const [file, prog] = process.argv.slice(1);
    const std = new Set(["name", "family_index", "per_family_instance_index", "run_name", "run_type",
      "repetitions", "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit",
      "label", "error_occurred", "error_message", "aggregate_name", "aggregate_unit"]);
    const fmt = (v) => (Math.abs(v) >= 100 ? v.toFixed(0) : Math.abs(v) >= 1 ? v.toFixed(2) : v.toPrecision(3));
    const rate = (v) => (v >= 1e9 ? fmt(v / 1e9) + "G" : v >= 1e6 ? fmt(v / 1e6) + "M" : v >= 1e3 ? fmt(v / 1e3) + "k" : fmt(v));
    for (const b of JSON.parse(fs.readFileSync(file, "utf8")).benchmarks || []) {
      // With repetitions, the median stands for them all.
      if (b.run_type === "aggregate" && b.aggregate_name !== "median") continue;
      if (b.error_occurred) { console.log(`${prog}/${b.name}\tFAILED: ${b.error_message}`); continue; }
      const parts = [`${fmt(b.real_time)} ${b.time_unit}`];
      for (const [k, v] of Object.entries(b)) {
        if (std.has(k) || typeof v !== "number") continue;
        parts.push(/_per_second$/.test(k) ? `${rate(v)} ${k.replace("_per_second", "/s")}` : `${k}=${fmt(v)}`);
      }
      if (b.label) parts.push(b.label);
      console.log(`${prog}/${b.name}\t${parts.join(", ")}`);
    }' "$1" "$2"
}

for src in bench/*.cc src/*/*_bench.cc; do
  [ -f "$src" ] || continue
  grep -q '<benchmark/benchmark.h>' "$src" || continue
  name=$(basename "$src" .cc)
  wanted "$name" || continue
  bin=$build/bench/$name
  if [ ! -x "$bin" ]; then
    row "$name" "skipped: not built ($bin)"
    continue
  fi
  echo "run.sh: $name" >&2
  if VESK_BIN=$build/vesk "$bin" --benchmark_out="$tmp/$name.json" --benchmark_out_format=json \
      >"$tmp/$name.out" 2>"$tmp/$name.err" && [ -s "$tmp/$name.json" ]; then
    if ! gbench_rows "$tmp/$name.json" "$name" >>"$rows" 2>"$tmp/$name.fmt"; then
      row "$name" "FAILED: $(reason "$tmp/$name.fmt")"
      failed=1
    fi
  elif missing "$tmp/$name.err"; then
    row "$name" "skipped: $(reason "$tmp/$name.err")"
  else
    row "$name" "FAILED: $(reason "$tmp/$name.err")"
    failed=1
  fi
done

# ---- side-by-side scripts ----
for script in bench/*.sh bench/*.mjs; do
  [ -f "$script" ] || continue
  [ "$script" = bench/run.sh ] && continue
  name=$(basename "$script")
  wanted "$name" || continue
  args=()
  usage=$(grep -m1 -E "^(#|//)[[:space:]]+.*${name//./\\.}[[:space:]]+\[" "$script" || true)
  placeholder=$(printf '%s' "$usage" | sed -nE 's/.*'"${name//./\\.}"'[[:space:]]+\[([^]]*)\].*/\1/p')
  case $placeholder in
    path/to/*) args=("$build/bench/${placeholder#path/to/}") ;;
    *build*) args=("$build") ;;
  esac
  case $script in
    *.mjs)
      if [ ! -d tests/e2e/node_modules ]; then
        row "$name" "skipped: tests/e2e/node_modules is not there (cd tests/e2e && npm ci)"
        continue
      fi
      cmd=(node "$script") ;;
    *) cmd=(sh "$script") ;;
  esac
  echo "run.sh: $name" >&2
  if VESK_BIN=$build/vesk VESK_BUILD=$build "${cmd[@]}" "${args[@]}" >"$tmp/$name.out" 2>"$tmp/$name.err"; then
    lines=0
    while IFS= read -r line; do
      [ -n "${line//[[:space:]]/}" ] || continue
      row "$name" "$line"
      lines=$((lines + 1))
    done <"$tmp/$name.out"
    [ $lines -gt 0 ] || row "$name" "(printed nothing)"
  else
    status=$?
    if [ $status -eq 2 ] || missing "$tmp/$name.err"; then
      row "$name" "skipped: $(reason "$tmp/$name.err")"
    else
      row "$name" "FAILED (status $status): $(reason "$tmp/$name.err")"
      failed=1
    fi
  fi
done

width=$(awk -F'\t' 'BEGIN { w = 9 } length($1) > w { w = length($1) } END { print w }' "$rows")
printf "%-${width}s  %s\n" benchmark result
printf "%-${width}s  %s\n" "$(printf '%*s' "$width" '' | tr ' ' -)" "------"
awk -F'\t' -v w="$width" '{ printf "%-" w "s  %s\n", $1, $2 }' "$rows"
exit $failed
