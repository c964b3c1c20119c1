#!/usr/bin/env bash
# Configures and builds one build directory:
#   scripts/build.sh <dir> [cmake options...] [-- target...]
#
# The Asio header is precompiled here (it is most of the parse time: without
# it a build takes about 2.5 times the CPU). GCC 12 now and then crashes while
# saving a precompiled header ("internal compiler error: in gt_pch_save");
# the same compile succeeds when run again, so a build stopped by such a crash
# is resumed, at most twice. Any other failure stops at once.
set -euo pipefail
dir=$1
shift
options=()
while (($# > 0)) && [[ $1 != -- ]]; do
  options+=("$1")
  shift
done
targets=()
if (($# > 0)); then
  shift
  targets=(--target "$@")
fi
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$dir" -G Ninja -DRELAY_PRECOMPILE_ASIO=ON "${options[@]}" >/dev/null
output=$(mktemp)
trap 'rm -f "$output"' EXIT
for attempt in 1 2 3; do
  if cmake --build "$dir" -j "$(nproc)" "${targets[@]}" 2>&1 | tee "$output"; then
    exit 0
  fi
  if ((attempt == 3)) || ! grep -q "internal compiler error" "$output"; then
    exit 1
  fi
  echo "(the compiler crashed; resuming the build)"
done
