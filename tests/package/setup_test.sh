#!/usr/bin/env bash
# `make run` installs what building and running need, `make test` adds the test
# components: the package lists of scripts/setup.sh and the Makefile's use of them.
set -euo pipefail
src="${BRINDLE_SOURCE_DIR:?}"
fail() { echo "setup_test: $*" >&2; exit 1; }

build_list=$(bash "$src/scripts/setup.sh" --build --list)
test_list=$(bash "$src/scripts/setup.sh" --test --list)

# What only the tests use: never installed for `make run`, always for `make test`.
for p in redis-server chromium chromium-driver prometheus coturn tinyproxy lintian \
         googletest libgtest-dev libbenchmark-dev nodejs npm systemd; do
  grep -qx "$p" <<<"$build_list" && fail "--build installs the test component $p"
  grep -qx "$p" <<<"$test_list" || fail "--test lacks $p"
done
# Building needs the compiler and every library the code links.
for p in g++ cmake ninja-build libboost1.81-dev libssl-dev libcurl4-openssl-dev libhiredis-dev; do
  grep -qx "$p" <<<"$build_list" || fail "--build lacks $p"
  grep -qx "$p" <<<"$test_list" || fail "--test lacks $p"
done

# The Makefile: the set-up that `make run` runs, and the one `make test` runs
# (dry runs into scratch build directories, so nothing is built or installed).
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
run_plan=$(make -n -C "$src" run BUILD_RELEASE="$scratch/release")
test_plan=$(make -n -C "$src" test-build BUILD_TEST="$scratch/test")
grep -q 'scripts/setup.sh --build$' <<<"$run_plan" || fail "make run does not run setup.sh --build"
grep -E 'scripts/setup.sh( --test)?$' <<<"$run_plan" && fail "make run runs the tests' set-up"
grep -q 'scripts/setup.sh --test$' <<<"$test_plan" || fail "make test does not run setup.sh --test"
echo "setup_test: ok"
