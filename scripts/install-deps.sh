#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Orvel Vesk needs,
# then the pinned npm packages of the end-to-end suite. Safe to run again: it only
# installs what is missing.
set -euo pipefail

PACKAGES=(
  # build
  g++ cmake ninja-build pkg-config make
  libexpected-dev libfmt-dev nlohmann-json3-dev libboost-dev libssl-dev
  libcurl4-openssl-dev libqrencode-dev libpng-dev
  libgtk-3-dev libayatana-appindicator3-dev
  # tests, fuzzing and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  # programs the agent runs and the tests use for real
  bubblewrap ffmpeg imagemagick zbar-tools xvfb xauth chromium shared-mime-info
  procps psmisc iproute2 openssl ca-certificates wrk util-linux
  mount  # a small tmpfs for the full-disk tests
  acl  # setfacl: folders that another account may write through an ACL
  libfaketime python3  # the ledger test's moved wall clock (LD_PRELOAD) and shared mapping
  perl  # syscall.ph: the tests' renameat2 exchanges as another account
  # end-to-end suite
  nodejs
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: these packages are missing: ${missing[*]}" >&2
    echo "install-deps: run as root:  sudo scripts/install-deps.sh" >&2
    echo "install-deps: or by hand:   sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if ! command -v npm >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: npm is missing: run as root: sudo apt-get install -y npm" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm
fi

# The end-to-end suite's own packages, pinned by its package-lock.json.
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$here/tests/e2e/package.json" ]; then
  if [ ! -d "$here/tests/e2e/node_modules" ] || \
     [ "$here/tests/e2e/package-lock.json" -nt "$here/tests/e2e/node_modules/.package-lock.json" ]; then
    (cd "$here/tests/e2e" && npm ci --no-audit --no-fund --silent)
  fi
fi
