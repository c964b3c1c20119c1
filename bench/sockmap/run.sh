#!/usr/bin/env bash
# Kernel against user-space forwarding on loopback, interleaved per round:
# latency p50/p99 and 1- and 8-pair throughput through relay-bench-forward,
# with direct loopback (no middle process) as the ceiling. Needs root (or
# CAP_BPF and CAP_NET_ADMIN) for the kernel path.
#   bench/sockmap/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
build=${1:-build/bench}
rounds=${2:-3}
forward=$build/bench/sockmap/relay-bench-forward
loadgen=$build/bench/loadgen/relay-loadgen
front=127.0.0.1:7611
back=127.0.0.1:7612
pid=""
stop() {
  if [[ -n $pid ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  pid=""
}
trap stop EXIT
measure() {  # <round> <path>
  local args=(--target "$front" --raw "$back" --timeout 120)
  if [[ $2 == direct ]]; then
    args=(--target "$back" --raw "$back" --timeout 120)
  else
    "$forward" "$2" "$front" "$back" >/dev/null 2>&1 &
    pid=$!
    sleep 0.3
    args+=(--pid "$pid")
  fi
  echo "round=$1 path=$2 $("$loadgen" latency --samples 20000 "${args[@]}")"
  echo "round=$1 path=$2 $("$loadgen" throughput --bytes 1G "${args[@]}")"
  echo "round=$1 path=$2 $("$loadgen" throughput --pairs 8 --bytes 2G "${args[@]}")"
  stop
}
for ((r = 1; r <= rounds; r++)); do
  for path in direct user kernel; do measure "$r" "$path"; done
done
