#!/usr/bin/env bash
# The soak under churn in its short mode (about a minute): thousands of
# clients doing everything clients do, then checks that nothing was corrupted
# and the server gave everything back. Uses the release build of the tests.
# Operators: build/test/bench/soak/relay_soak --long
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=build/test
if [[ ! -f $dir/build.ninja ]]; then
  cmake -S . -B "$dir" -G Ninja -DRELAY_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$dir" -j "$(nproc)" --target relay_soak
"$dir/bench/soak/relay_soak"
