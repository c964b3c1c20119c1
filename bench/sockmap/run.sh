#!/usr/bin/env bash
# Kernel against user-space forwarding on loopback, interleaved per round:
# latency p50/p99 and 1- and 8-pair throughput through relay-bench-forward,
# against nginx's stream proxy (the lowest latency of the reference
# forwarders; two worker processes, as the user path has two loops) and
# direct loopback (no middle process) as the ceiling. Needs root (or
# CAP_BPF, CAP_NET_ADMIN and CAP_PERFMON) for the kernel path.
#   bench/sockmap/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
build=${1:-build/bench}
rounds=${2:-3}
forward=$build/bench/sockmap/relay-bench-forward
loadgen=$build/bench/loadgen/relay-loadgen
front=127.0.0.1:7611
back=127.0.0.1:7612
work=$(mktemp -d /tmp/relay-sockmap.XXXXXX)
pid=""
stop() {
  if [[ -n $pid ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  pid=""
}
trap 'stop; rm -rf "$work"' EXIT
startNginx() {
  cat >"$work/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
daemon off;
worker_processes 2;
error_log $work/error.log;
pid $work/nginx.pid;
events { worker_connections 1024; }
stream { server { listen $front; proxy_pass $back; proxy_timeout 600s; } }
EOF
  nginx -e "$work/error.log" -p "$work" -c "$work/nginx.conf" &
}
measure() {  # <round> <path>
  local args=(--target "$front" --raw "$back" --timeout 120)
  if [[ $2 == direct ]]; then
    args=(--target "$back" --raw "$back" --timeout 120)
  else
    if [[ $2 == nginx ]]; then
      startNginx
    else
      "$forward" "$2" "$front" "$back" >/dev/null 2>&1 &
    fi
    pid=$!
    sleep 0.3
    # nginx's CPU and memory are its master's and workers'.
    args+=(--pid "$(echo "$pid" $(ps -o pid= --ppid "$pid") | tr ' ' ,)")
  fi
  echo "round=$1 path=$2 $("$loadgen" latency --samples 20000 "${args[@]}")"
  echo "round=$1 path=$2 $("$loadgen" throughput --bytes 1G "${args[@]}")"
  echo "round=$1 path=$2 $("$loadgen" throughput --pairs 8 --bytes 2G "${args[@]}")"
  stop
}
for ((r = 1; r <= rounds; r++)); do
  for path in direct user kernel nginx; do measure "$r" "$path"; done
done
