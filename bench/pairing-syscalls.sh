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
# generator's workers (default 2, as on the two-core benchmark machine). Prints strace's table with a per-pairing column,
# then pairs and system calls per pairing.
set -euo pipefail
build=${1:-build/bench}
seconds=${2:-5}
loops=${3:-2}
host=$build/bench/loadgen/relay-bench-host
loadgen=$build/bench/loadgen/relay-loadgen
work=$(mktemp -d /tmp/relay-pairing-syscalls.XXXXXX)
port=$((20000 + RANDOM % 10000))

"$host" "127.0.0.1:$port" "$loops" >"$work/host.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
for ((i = 0; i < 200; i++)); do
  grep -q "listening" "$work/host.log" && break
  sleep 0.1
done
# One pairing first, so that lazy set-up (reactors, pools) is not counted.
"$loadgen" pairing --workers 1 --duration 0.2 --target "127.0.0.1:$port" >/dev/null
strace -f -c -q -o "$work/strace.txt" -p "$pid" &
tracer=$!
# strace attaches to every thread before it prints anything; the first
# pairing after that is counted like the rest.
sleep 1
line=$("$loadgen" pairing --workers "$loops" --duration "$seconds" --target "127.0.0.1:$port")
kill -INT $tracer
wait $tracer || true
pairs=$(sed -n 's/.* done=\([0-9]*\).*/\1/p' <<<"$line")
awk -v p="$pairs" '
  /^[ ]*[0-9.]+[ ]+[0-9.]+[ ]+[0-9]+[ ]+[0-9]+/ && $NF != "total" {
    calls = $4; name = $NF
    printf("%-20s %10d %8.2f\n", name, calls, calls / p)
    total += calls
  }
  END { printf("pairs=%d syscalls=%d per_pair=%.1f\n", p, total, total / p) }
' "$work/strace.txt"
