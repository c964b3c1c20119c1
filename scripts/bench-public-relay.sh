#!/usr/bin/env bash
# What the options of a public relay cost and how exactly they hold:
#   - throughput and pairing with and without --metrics, the endpoint scraped
#     every 0.1 s during the run (a Prometheus scrape is every 15 s or so);
#   - --pair-rate: one pair streaming for 10 s against its limit (splice path
#     at 10M, copy path at 256K);
#   - --total-rate: 8 pairs sharing one limit for 10 s.
# Everything runs on loopback. Results go to standard output, one line each.
#
#   scripts/bench-public-relay.sh [--rounds N] [--build DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

rounds=3
build=""
while (($#)); do
  case $1 in
    --rounds) rounds=$2; shift ;;
    --build) build=$2; shift ;;
    *) echo "usage: $0 [--rounds N] [--build DIR]" >&2; exit 2 ;;
  esac
  shift
done

scripts/setup.sh curl
if [[ -z $build ]]; then
  build=$root/build/bench
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DRELAY_WERROR=ON >/dev/null
  cmake --build "$build" -j 2 --target relay-loadgen relay-server >/dev/null
fi
loadgen=$build/bench/loadgen/relay-loadgen
work=$(mktemp -d /tmp/relay-bench-public.XXXXXX)
cp "$build/relay-server" "$work/"

relayPid=""
scraperPid=""
stopAll() {
  for pid in $scraperPid $relayPid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  relayPid=""
  scraperPid=""
}
trap 'stopAll; rm -rf "$work"' EXIT

port=$((20000 + RANDOM % 10000))
startRelay() {  # <extra options...>
  port=$((port + 2))
  "$work/relay-server" run -a "127.0.0.1:$port" --public-addr "127.0.0.1:$port" --pool none "$@" \
    >>"$work/relay.log" 2>&1 &
  relayPid=$!
  for ((i = 0; i < 100; i++)); do
    if grep -q "listening on 127.0.0.1:$port" "$work/relay.log"; then return; fi
    sleep 0.05
  done
  echo "bench: relay did not start" >&2
  exit 1
}

scrapeEvery100ms() {  # <metrics port>
  (while :; do
    curl -s -o /dev/null "http://127.0.0.1:$1/metrics" || true
    sleep 0.1
  done) &
  scraperPid=$!
}

measure() {  # <label> <relay options (quoted)> <loadgen args...>
  local label=$1 options=$2
  shift 2
  local extra=()
  read -r -a extra <<<"$options"
  startRelay "${extra[@]}"
  if [[ $options == *--metrics* ]]; then scrapeEvery100ms $((port + 1)); fi
  local line
  line=$("$loadgen" "$@" --target "127.0.0.1:$port" --pid "$relayPid" --timeout 120)
  echo "$label $line"
  stopAll
}

echo "# $(date -u +%FT%TZ) $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= rounds; round++)); do
  for metrics in off on; do
    for test in throughput-1 throughput-8 pairing; do
      # The next relay listens on port+2, its metrics on the port after.
      opts=""
      [[ $metrics == on ]] && opts="--metrics 127.0.0.1:$((port + 3))"
      case $test in
        throughput-1) args=(throughput --bytes 1G --pairs 1) ;;
        throughput-8) args=(throughput --bytes 1G --pairs 8) ;;
        pairing) args=(pairing --workers 8 --duration 2) ;;
      esac
      measure "round=$round metrics=$metrics test=$test" "$opts" "${args[@]}"
    done
  done
done
measure "test=pair-rate-10M" "--pair-rate 10M" rate --pairs 1 --settle 2 --duration 10
measure "test=pair-rate-256K" "--pair-rate 256K" rate --pairs 1 --settle 2 --duration 10
measure "test=total-rate-40M-8-pairs" "--total-rate 40M" rate --pairs 8 --settle 2 --duration 10
echo "# done, load average $(cut -d' ' -f1-3 /proc/loadavg)"
