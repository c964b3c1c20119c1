#!/usr/bin/env bash
# A three-relay cluster on loopback to try cluster mode: relays on 127.0.0.2,
# 127.0.0.3 and 127.0.0.4 (one port), each a daemon with a work directory of
# its own under build/cluster/, each told of all three with --peers.
#   scripts/cluster.sh start [PORT]   build if needed, start the three (port 9000 by default)
#   scripts/cluster.sh ask KEY...     what each relay answers "assign:KEY" with
#   scripts/cluster.sh stop           stop the three
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/cluster
hosts=(127.0.0.2 127.0.0.3 127.0.0.4)

# One assignment request over bash's /dev/tcp: a 4-byte big-endian length,
# the text, then the relay's one reply frame.
ask() {  # <host> <port> <key>
  local message="assign:$3" reply length
  length=$(printf %s "$message" | wc -c)  # bytes, not characters: the frame counts bytes
  exec 3<>"/dev/tcp/$1/$2"
  printf "\\x00\\x00\\x$(printf %02x $((length >> 8)))\\x$(printf %02x $((length & 255)))%s" \
    "$message" >&3
  reply=$(tail -c +5 <&3)
  exec 3<&-
  echo "$1 -> $reply"
}

case "${1:-}" in
  start)
    port=${2:-9000}
    if [[ ! -x build/release/relay-server ]]; then
      scripts/setup.sh
      cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DRELAY_TESTS=OFF \
        -DRELAY_BENCH=OFF >/dev/null
      cmake --build build/release -j "$(nproc)" --target relay-server
    fi
    peers=$(printf "%s:$port," "${hosts[@]}")
    peers=${peers%,}
    for host in "${hosts[@]}"; do
      mkdir -p "$dir/$host"
      cp build/release/relay-server "$dir/$host/"
      "$dir/$host/relay-server" start -a "$host:$port" --public-addr "$host:$port" --peers "$peers"
    done
    echo "$port" >"$dir/port"
    echo "Started. Probes run every 10 s, so within about 10 s all three name the same relay:"
    echo "  scripts/cluster.sh ask room1"
    echo "Logs: $dir/<address>/relay-server.log; stop them with: scripts/cluster.sh stop"
    ;;
  ask)
    shift
    port=$(cat "$dir/port")
    for key in "$@"; do
      echo "key \"$key\":"
      for host in "${hosts[@]}"; do ask "$host" "$port" "$key" || echo "$host -> (no answer)"; done
    done
    ;;
  stop)
    for host in "${hosts[@]}"; do
      [[ -x $dir/$host/relay-server ]] && "$dir/$host/relay-server" stop
    done
    rm -f "$dir/port"
    ;;
  *)
    echo "usage: scripts/cluster.sh start [PORT] | ask KEY... | stop" >&2
    exit 2
    ;;
esac
