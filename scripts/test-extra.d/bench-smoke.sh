#!/usr/bin/env bash
# Smoke run of the benchmark suite: every mode of the load generator, tiny
# sizes, against the relay built in build/test and against a direct loopback
# connection. No figure is asserted; a failure (lost or corrupted byte, wrong
# reply, stall) fails the run.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BENCH_SMOKE_BUILD:-build/test}
loadgen=$build/bench/loadgen/relay-loadgen
host=$build/bench/loadgen/relay-bench-host
if [[ ! -x $loadgen || ! -x $host ]]; then
  cmake --build "$build" -j "$(nproc)" --target relay-loadgen relay-bench-host >/dev/null
fi

portFree() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for ((;;)); do
  port=$((20000 + RANDOM % 10000))
  if portFree "$port" && portFree $((port + 1)); then break; fi
done
direct=$((port + 1))

log=$(mktemp)
"$host" "127.0.0.1:$port" >"$log" 2>&1 &
relay=$!
trap 'kill $relay 2>/dev/null; wait $relay 2>/dev/null || true; rm -f "$log"' EXIT
for ((i = 0; i < 100; i++)); do
  portFree "$port" || break
  sleep 0.05
done

lg() { "$loadgen" "$@" --timeout 60; }
relayArgs=(--target "127.0.0.1:$port" --pid "$relay")
directArgs=(--target "127.0.0.1:$direct" --raw "127.0.0.1:$direct")
for args in relayArgs directArgs; do
  declare -n a=$args
  lg throughput --bytes 32M "${a[@]}"
  lg throughput --pairs 8 --bytes 32M "${a[@]}"
  lg throughput --pairs 50 --bytes 25M "${a[@]}"
  lg throughput --bidir --bytes 16M "${a[@]}"
  lg latency --samples 200 --warmup 20 "${a[@]}"
  lg pairing --workers 4 --duration 0.5 "${a[@]}"
  lg idle-pairs --count 100 --settle 0.2 "${a[@]}"
done
lg idle-waiting --count 200 --settle 3.2 "${relayArgs[@]}"
kill -0 "$relay"  # the relay is still serving
echo "bench smoke: every mode ran"
