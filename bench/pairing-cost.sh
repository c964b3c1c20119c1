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
# generator's workers (default 2, as on the two-core benchmark machine).
# Prints pairs, instructions and instructions per pair.
set -euo pipefail
build=${1:-build/bench}
seconds=${2:-5}
loops=${3:-2}
"$(dirname "$0")/../scripts/setup.sh" valgrind
source "$(dirname "$0")/pairing-host.sh"
startPairingHost "$build" "$loops" valgrind --tool=callgrind --instr-atstart=no \
  --callgrind-out-file="/tmp/relay-pairing-cost.$$.%p"
pid=$host_pid
callgrind_control -i on "$pid" >/dev/null 2>&1
line=$("$loadgen" pairing --workers "$loops" --duration "$seconds" --target "127.0.0.1:$port")
callgrind_control -d "$pid" >/dev/null 2>&1
pairs=$(pairsDone "$line")
instructions=$(cat /tmp/relay-pairing-cost.$$.* | sed -n 's/^summary: //p' | awk '{ s += $1 } END { print s }')
rm -f /tmp/relay-pairing-cost.$$.*
awk -v p="$pairs" -v i="$instructions" \
  'BEGIN { printf("pairs=%d instructions=%d per_pair=%.0f\n", p, i, i / p) }'
