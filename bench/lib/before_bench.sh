# Sourced by the side-by-side scripts that compare a benchmark program with the same program
# built from the commit before a change (not run by bench/run.sh, which runs bench/*.sh only).
#
#   before=$(before_bench FILE TARGET WHAT) || exit $?
#
# Prints the path of TARGET built from the parent of the commit that added FILE: the source of
# that commit is unpacked and configured once (a few minutes) into
# /tmp/vesk-bench-before-<commit>, every target asked for is built there and kept for later
# runs. WHAT names the change in the message when that commit is not in this checkout. Runs
# from the top of the checkout; returns 2 when something it needs is not there, 1 when the
# build fails.
before_bench() { # file added by the change, benchmark target, what the change does
  command -v git >/dev/null || { echo "git is not installed" >&2; return 2; }
  added=$(git log --diff-filter=A --format=%H -- "$1" 2>/dev/null | tail -n 1)
  [ -n "$added" ] ||
    { echo "the commit that added $3 is not found in this checkout" >&2; return 2; }
  base=$(git rev-parse --short=12 "$added^")
  dir=/tmp/vesk-bench-before-$base
  if [ ! -x "$dir/build/bench/$2" ]; then
    echo "$(basename "$0"): building $2 of $base in $dir" >&2
    if [ ! -f "$dir/build/build.ninja" ]; then
      rm -rf "$dir"
      mkdir -p "$dir/src"
      git archive "$base" | tar -x -C "$dir/src"
      cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVESK_BUILD_TESTS=OFF >"$dir/configure.log" 2>&1 ||
        { echo "configuring the earlier commit failed (see $dir/configure.log)" >&2; return 1; }
    fi
    cmake --build "$dir/build" -j 4 --target "$2" >"$dir/build-$2.log" 2>&1 ||
      { echo "building the earlier commit failed (see $dir/build-$2.log)" >&2; return 1; }
  fi
  echo "$dir/build/bench/$2"
}
