#!/usr/bin/env bash
# System calls the relay makes per pairing at full speed, counted by the
# kernel's system-call tracepoints (`perf stat`), which, unlike strace, do
# not stop the relay at every call. At full speed a loop finds fewer events
# per wake-up than under strace, so it makes more epoll_wait calls and more
# reads that find nothing yet; this is the count that costs CPU.
#
#   bench/pairing-syscalls-at-speed.sh [BUILD_DIR] [SECONDS] [LOOPS]
#
# Needs root (or kernel.perf_event_paranoid <= -1) for the tracepoints. The
# relay runs on cores 0..LOOPS-1, the load generator on the next LOOPS.
set -euo pipefail
build=${1:-build/bench}
seconds=${2:-4}
loops=${3:-2}
"$(dirname "$0")/../scripts/setup.sh" linux-perf
source "$(dirname "$0")/pairing-host.sh"
relayCores="0-$((loops - 1))"
loadCores="$loops-$((2 * loops - 1))"
startPairingHost "$build" "$loops" taskset -c "$relayCores"

calls=(accept4 recvfrom sendto epoll_wait epoll_ctl close ioctl timerfd_settime futex write
  clock_nanosleep)
events=raw_syscalls:sys_enter
for call in "${calls[@]}"; do events+=",syscalls:sys_enter_$call"; done
perf stat -x, -e "$events" -p "$host_pid" -o "$work/perf.txt" 2>/dev/null &
counter=$!
sleep 0.5
line=$(taskset -c "$loadCores" "$loadgen" pairing --workers "$loops" --duration "$seconds" \
  --target "127.0.0.1:$port")
kill -INT $counter
wait $counter || true
pairs=$(pairsDone "$line")
awk -F, -v p="$pairs" '
  $3 ~ /^syscalls:sys_enter_/ { sub("syscalls:sys_enter_", "", $3); printf("%-20s %10d %8.2f\n", $3, $1, $1 / p) }
  $3 == "raw_syscalls:sys_enter" { total = $1 }
  END { printf("pairs=%d syscalls=%d per_pair=%.1f\n", p, total, total / p) }
' "$work/perf.txt"
