# Sourced by the pairing measures: runs relay-bench-host, under a wrapper
# command where one is given, and warms it up.
#
#   startPairingHost BUILD_DIR LOOPS [WRAPPER...]
#
# Sets host_pid, port, loadgen and work (a scratch folder removed on exit);
# returns once one pairing has gone through, so that lazy set-up (reactors,
# pools) is not counted.
startPairingHost() {
  local build=$1 loops=$2
  shift 2
  loadgen=$build/bench/loadgen/relay-loadgen
  work=$(mktemp -d /tmp/relay-pairing.XXXXXX)
  port=$((20000 + RANDOM % 10000))
  "$@" "$build/bench/loadgen/relay-bench-host" "127.0.0.1:$port" "$loops" >"$work/host.log" 2>&1 &
  host_pid=$!
  # The host ends by the signal: its status (143) is not this script's.
  trap 'kill $host_pid 2>/dev/null; wait $host_pid 2>/dev/null || true; rm -rf "$work"' EXIT
  for ((i = 0; i < 200; i++)); do
    grep -q "listening" "$work/host.log" && break
    sleep 0.1
  done
  "$loadgen" pairing --workers 1 --duration 0.2 --target "127.0.0.1:$port" >/dev/null
}

# Pairs done in a load generator's output line.
pairsDone() { sed -n 's/.* done=\([0-9]*\).*/\1/p' <<<"$1"; }
