#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Idempotent: when
# everything is present it prints nothing and touches nothing.
set -euo pipefail

# What building and running need (make build, make run, make package).
build_packages=(
  cmake ninja-build g++ make pkg-config
  libboost1.81-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libfmt-dev
  libhiredis-dev  # cluster mode's Redis client library
  openssl
)
# What the tests add: test libraries, the real components the tests start on
# loopback, the package checks and the browser.
test_packages=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  dpkg-dev lintian
  systemd  # systemd-analyze verifies the package's unit and rates its sandbox
  tinyproxy
  coturn  # the TURN server of the browser tests
  redis-server  # cluster mode: the shared Redis
  prometheus  # promtool checks the /metrics output
  chromium chromium-driver
)

# Usage: setup.sh [--build|--test] [--list] [extra packages...]; --test (the
# default) installs everything, --build only what building and running need;
# --list prints the packages of that choice, one per line, and installs nothing.
mode=test
case "${1:-}" in
  --build) mode=build; shift ;;
  --test) shift ;;
esac
list=no
[ "${1:-}" = --list ] && { list=yes; shift; }
packages=("${build_packages[@]}")
[ "$mode" = test ] && packages+=("${test_packages[@]}")
# Extra packages a target asks for, e.g. the fuzzing compiler for `make fuzz`.
packages+=("$@")
if [ "$list" = yes ]; then
  printf '%s\n' "${packages[@]}"
  [ "$mode" = test ] && printf '%s\n' nodejs npm
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js and npm run the browser tests and the development stand-in. A machine
# may carry them from another source than Debian's packages: the commands count.
if [ "$mode" = test ] && { ! command -v node >/dev/null || ! command -v npm >/dev/null; }; then
  missing+=(nodejs npm)
fi

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]} (run as root or install them)" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

# The tests start coturn themselves on loopback. The package's own service would
# run a TURN server on every interface from the example configuration, which
# asks for no credentials: keep it off.
if [[ " ${missing[*]} " == *" coturn "* ]] && command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
  systemctl disable --now coturn.service >/dev/null 2>&1 || true
fi
