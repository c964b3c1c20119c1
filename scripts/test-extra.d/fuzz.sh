#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz and runs each for a bounded time,
# all at once. Any crash, sanitizer report, hang or leak
# fails the run; the input that caused it is kept in build/fuzz/artifacts.
# Usage: fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
dir=build/fuzz

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_LINE_TABLES_ONLY=ON \
  -DRELAY_FUZZ=ON -DRELAY_WERROR=ON -DRELAY_SANITIZE= -DRELAY_TESTS=OFF -DRELAY_BENCH=OFF >/dev/null
targets=(frame_fuzz handshake_fuzz handshake_machine_fuzz handover_records_fuzz proxy_header_fuzz
  direction_machine_fuzz)
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"

mkdir -p "$dir/artifacts"
pids=()
for target in "${targets[@]}"; do
  work="$dir/corpus-$target"  # new units found in this run; the seeds stay untouched
  rm -rf "$work" && mkdir -p "$work"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$dir/fuzz/$target" -max_total_time="$seconds" -timeout=30 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/$target-" \
    "$work" "fuzz/corpus/$target" >"$dir/$target.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!pids[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "$target: $(grep -E 'stat::(number_of_executed_units|average_exec_per_sec)' "$dir/$target.log" \
      | awk '{print $2}' | paste -sd' ' | awk '{print $1 " runs, " $2 " per second"}')"
  else
    echo "$target FAILED; its log follows (also in $dir/$target.log)"
    tail -n 60 "$dir/$target.log"
    status=1
  fi
done
exit $status
