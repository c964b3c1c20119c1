#!/usr/bin/env bash
# The README's run command, exactly as a new user types it: `scripts/dev run`
# from the project root, in the background. Waits for its listening line, pairs
# two clients through it (relay-pair-check), then stops it by its PID with
# SIGTERM and expects a clean exit.
#
# It runs in a network namespace of its own, where only loopback exists: the
# server's public address detection then fails at once instead of reaching the
# outside, and port 8080 is free whatever else runs on this machine.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
check=build/test/tests/smoke/relay-pair-check

if [[ ${1:-} != --isolated ]]; then
  if [[ ! -f build/test/build.ninja ]]; then
    cmake -S . -B build/test -G Ninja -DRELAY_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build build/test -j "$(nproc)" --target relay-pair-check >/dev/null
  if ! unshare --map-root-user --net true 2>/dev/null; then
    echo "run-command: cannot make a network namespace (unshare --map-root-user --net);"
    echo "run-command: refusing to run the server where its address detection would leave the host"
    exit 1
  fi
  exec unshare --map-root-user --net "$0" --isolated
fi

ip link set lo up
log=$(mktemp)
server=
cleanup() {
  if [[ -n $server ]] && kill -0 "$server" 2>/dev/null; then kill -KILL "$server"; fi
  rm -f "$log"
}
trap cleanup EXIT

scripts/dev run >"$log" 2>&1 &
server=$!
listening="Room-based relay server listening on :8080"
# The first run builds build/release from scratch.
for ((i = 0; i < 12000; i++)); do
  grep -q "$listening" "$log" && break
  if ! kill -0 "$server" 2>/dev/null; then
    echo "run-command: scripts/dev run ended before listening; its output follows"
    cat "$log"
    exit 1
  fi
  sleep 0.1
done
if ! grep -q "$listening" "$log"; then
  echo "run-command: no listening line after 20 minutes; the output follows"
  cat "$log"
  exit 1
fi
exe=$(readlink "/proc/$server/exe")
if [[ $exe != "$root/build/release/relay-server" ]]; then
  echo "run-command: the server runs $exe, not build/release/relay-server"
  exit 1
fi

status=0
"$check" 127.0.0.1:8080 || status=$?
kill -TERM "$server"
wait "$server" || status=$?
server=
if ((status != 0)) || ! grep -q "Received signal terminated, shutting down" "$log"; then
  echo "run-command: FAILED (status $status); the server's output follows"
  cat "$log"
  exit 1
fi
echo "run-command: scripts/dev run served a pair and stopped on SIGTERM"
