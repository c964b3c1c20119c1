#!/usr/bin/env bash
# Every test suite, as CI runs it: warnings are errors in every build.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

build() {  # <build dir> [cmake options...]
  local dir=$1
  shift
  scripts/build.sh "$dir" -DRELAY_WERROR=ON -DRELAY_LINE_TABLES_ONLY=ON "$@"
}

# The package test's Debian root is downloaded while the code builds.
prepare_log=build/package-root-prepare.log
mkdir -p build
scripts/test-extra.d/package.sh --prepare >"$prepare_log" 2>&1 &
prepare=$!

# Most tests wait on sockets, timers and child processes, not on a core:
# three at a time per core keep the run short without starving any of them.
tests_at_once=$((jobs * 3))

echo "== release build and tests (at ${SECONDS}s)"
build build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build/test --output-on-failure -j "$tests_at_once" --timeout 300

echo "== AddressSanitizer + UndefinedBehaviorSanitizer (at ${SECONDS}s)"
build build/asan -DCMAKE_BUILD_TYPE=Debug -DRELAY_SANITIZE=address,undefined -DRELAY_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$tests_at_once" --timeout 600

for extra in scripts/test-extra.d/*.sh; do
  [[ -e $extra ]] || continue
  if [[ $extra == */package.sh && -n $prepare ]]; then
    wait "$prepare" || { echo "(preparing its root failed; it is retried)"; cat "$prepare_log"; }
    prepare=
  fi
  echo "== $extra (at ${SECONDS}s)"
  "$extra"
done
echo "== all tests passed (in ${SECONDS}s)"
