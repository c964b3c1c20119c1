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

# A crowd held beside pairing: 300 waiting first clients and 150 idle pairs
# stay while pairs are made for a second and a keep-alive period passes. A
# lost connection, a pair that no longer forwards or keep-alive bytes more
# than the period and a second apart fail the run.
ready=$(mktemp -d)
holders=()
trap 'kill ${holders[*]} $relay 2>/dev/null; wait $relay 2>/dev/null || true; rm -rf "$log" "$ready"' EXIT
# Started directly, not through lg, so that the signal reaches the load generator.
"$loadgen" idle-waiting --count 300 --settle 3.5 --max-gap 4 --hold 30 \
  --ready-file "$ready/waiting" "${relayArgs[@]}" --timeout 60 &
holders+=($!)
"$loadgen" idle-pairs --count 150 --settle 0.2 --hold 30 --ready-file "$ready/pairs" \
  "${relayArgs[@]}" --timeout 60 &
holders+=($!)
until [[ -e $ready/waiting && -e $ready/pairs ]]; do
  kill -0 "${holders[@]}"  # a crowd that could not be set up fails here
  sleep 0.1
done
lg pairing --workers 4 --duration 1 "${relayArgs[@]}"
sleep 2.5
kill -TERM "${holders[@]}"
for holder in "${holders[@]}"; do wait "$holder"; done
holders=()
kill -0 "$relay"  # the relay is still serving
echo "bench smoke: every mode ran"
