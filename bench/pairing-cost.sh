#!/usr/bin/env bash
# Instructions the relay spends per pairing (two connections: handshake,
# room, "paired", teardown), counted by callgrind while the load generator's
# pairing mode runs. Instruction counts do not depend on other work on the
# machine, so this compares two builds even on a busy host.
#
#   bench/pairing-cost.sh [BUILD_DIR] [SECONDS] [LOOPS]
#
# BUILD_DIR holds bench/loadgen/relay-bench-host and relay-loadgen
# (default build/bench); LOOPS is the relay's event loops and the load
# generator's workers (default 2, as on the two-core benchmark machine). Prints pairs, instructions and instructions per pair.
set -euo pipefail
build=${1:-build/bench}
seconds=${2:-5}
loops=${3:-2}
host=$build/bench/loadgen/relay-bench-host
loadgen=$build/bench/loadgen/relay-loadgen
work=$(mktemp -d /tmp/relay-pairing-cost.XXXXXX)
port=$((20000 + RANDOM % 10000))

valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/out.%p" \
  "$host" "127.0.0.1:$port" "$loops" >"$work/host.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
for ((i = 0; i < 200; i++)); do
  grep -q "listening" "$work/host.log" && break
  sleep 0.1
done
# One pairing first, so that lazy set-up (reactors, pools) is not counted.
"$loadgen" pairing --workers 1 --duration 0.2 --target "127.0.0.1:$port" >/dev/null
callgrind_control -i on "$pid" >/dev/null 2>&1
line=$("$loadgen" pairing --workers "$loops" --duration "$seconds" --target "127.0.0.1:$port")
callgrind_control -d "$pid" >/dev/null 2>&1
pairs=$(sed -n 's/.* done=\([0-9]*\).*/\1/p' <<<"$line")
instructions=$(cat "$work"/out.* | sed -n 's/^summary: //p' | awk '{ s += $1 } END { print s }')
awk -v p="$pairs" -v i="$instructions" \
  'BEGIN { printf("pairs=%d instructions=%d per_pair=%.0f\n", p, i, i / p) }'
