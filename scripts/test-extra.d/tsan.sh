#!/usr/bin/env bash
# The relay's tests under ThreadSanitizer in build/tsan: the relay core's own
# tests, its runtime's (loops sharing a listener) and its policy's (budgets
# and rates under concurrent pairs), the cluster upkeep's threads and the
# fault tests (pairing races, close-once, both directions ending at once,
# Stats while pairs change). Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=build/tsan

# GCC warns that ThreadSanitizer does not model the fences in Asio's handler
# invocation; Asio's queues hand handlers over under a mutex, which it does
# model, so the warning is silenced rather than made an error.
scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_LINE_TABLES_ONLY=ON -DRELAY_WERROR=ON \
  -DRELAY_SANITIZE=thread -DRELAY_BENCH=OFF -DCMAKE_CXX_FLAGS=-Wno-tsan -- relay_tests runtime_tests policy_tests cluster_tests fault_tests

# The first report fails the test binary; a lock-order report shows both stacks.
export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1"
run() {  # quiet unless it fails
  if ! "$@" >"$dir/last-run.log" 2>&1; then
    tail -n 200 "$dir/last-run.log"
    echo "FAILED under ThreadSanitizer: $*"
    return 1
  fi
  grep -E '^\[  (PASSED|SKIPPED) ' "$dir/last-run.log" | sed "s|^|$(basename "$1"): |"
}
run "$dir/tests/relay/relay_tests"
run "$dir/tests/runtime/runtime_tests"
run "$dir/tests/policy/policy_tests"
run "$dir/tests/cluster/cluster_tests"
# The descriptor-exhaustion scenarios fork a child with a lowered descriptor
# limit; they run in the other builds.
run "$dir/tests/faults/fault_tests" --gtest_filter='-*DeathTest*'
