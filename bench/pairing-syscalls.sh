#!/usr/bin/env bash
# System calls the relay makes per pairing (two connections: handshake,
# room, "paired", teardown), counted by `strace -f -c` while the load
# generator's pairing mode runs. Counts barely depend on other work on the
# machine (failed accepts and futex wake-ups do a little), so this compares
# two builds even on a busy host.
#
#   bench/pairing-syscalls.sh [BUILD_DIR] [SECONDS] [LOOPS]
#
# BUILD_DIR holds bench/loadgen/relay-bench-host and relay-loadgen
# (default build/bench); LOOPS is the relay's event loops and the load
# generator's workers (default 2, as on the two-core benchmark machine).
# Prints each call with its count per pairing, then pairs and system calls
# per pairing.
set -euo pipefail
build=${1:-build/bench}
seconds=${2:-5}
loops=${3:-2}
"$(dirname "$0")/../scripts/setup.sh" strace
source "$(dirname "$0")/pairing-host.sh"
startPairingHost "$build" "$loops"

strace -f -c -q -o "$work/strace.txt" -p "$host_pid" &
tracer=$!
# strace attaches to every thread before it prints anything; the first
# pairing after that is counted like the rest.
sleep 1
line=$("$loadgen" pairing --workers "$loops" --duration "$seconds" --target "127.0.0.1:$port")
kill -INT $tracer
wait $tracer || true
pairs=$(pairsDone "$line")
awk -v p="$pairs" '
  /^[ ]*[0-9.]+[ ]+[0-9.]+[ ]+[0-9]+[ ]+[0-9]+/ && $NF != "total" {
    calls = $4; name = $NF
    printf("%-20s %10d %8.2f\n", name, calls, calls / p)
    total += calls
  }
  END { printf("pairs=%d syscalls=%d per_pair=%.1f\n", p, total, total / p) }
' "$work/strace.txt"
