#!/usr/bin/env bash
# Side-by-side benchmark: relay-server, direct loopback (no middle process),
# haproxy 2.6 in tcp mode with forced splice, haproxy with default options,
# and nginx's stream proxy, each given as many threads or worker processes
# as the relay has event loops (one per core), all on loopback. Targets
# run interleaved (A B C A B C ...) for several rounds; the medians and
# ranges go to docs/benchmarks.md with a plot in docs/benchmarks.png.
#
#   scripts/bench.sh [--rounds N] [--quick] [--no-setup] [--wait-idle]
#   scripts/bench.sh --scale [--rounds N] [--quick] [--no-setup] [--wait-idle]
#
# --scale measures crowds instead (scripts/bench-scale.sh): thousands of
# waiting clients and idle pairs, and pairing beside them.
# --quick shrinks every measure (for trying the script, not for figures).
# --wait-idle waits (up to 2 minutes) before each round until other work
# takes less than a tenth of the CPU, since it skews the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/bench-common.sh

for arg in "$@"; do
  if [[ $arg == --scale ]]; then
    rest=()
    for a in "$@"; do [[ $a == --scale ]] || rest+=("$a"); done
    exec scripts/bench-scale.sh "${rest[@]}"
  fi
done

rounds=5
quick=0
setup=1
waitIdle=0
while (($#)); do
  case $1 in
    --rounds) rounds=$2; shift ;;
    --quick) quick=1 ;;
    --no-setup) setup=0 ;;
    --wait-idle) waitIdle=1 ;;
    *) echo "usage: $0 [--scale] [--rounds N] [--quick] [--no-setup] [--wait-idle]" >&2; exit 2 ;;
  esac
  shift
done

if ((setup)); then scripts/setup.sh haproxy nginx libnginx-mod-stream gnuplot-nox; fi

build=$root/build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DRELAY_WERROR=ON >/dev/null
cmake --build "$build" -j 2 --target relay-loadgen relay-server >/dev/null
loadgen=$build/bench/loadgen/relay-loadgen
# The relay as operators run it.
relayCmd=("$build/relay-server" run)
relayKind="relay-server run"

# Sizes of every measure.
if ((quick)); then
  single=256M; eight=256M; many=200; manyEach=1; bidir=128M; samples=2000; pairSecs=1
  waiting=1000; idlePairs=500; settleWaiting=3.5; settlePairs=1
else
  single=1G; eight=1G; many=200; manyEach=8; bidir=1G; samples=20000; pairSecs=2
  waiting=10000; idlePairs=5000; settleWaiting=4; settlePairs=2
fi
workers=8
# The relay runs one event loop per core; the reference forwarders get as many
# threads (haproxy) or worker processes (nginx).
loops=$(nproc)

work=$(mktemp -d /tmp/relay-bench.XXXXXX)
trap 'stopTarget; rm -rf "$work"' EXIT
results=$work/results.txt
: >"$results"

front=$(pickPorts 2)  # where clients connect (relay or forwarder)
back=$((front + 1))  # where the load generator accepts a forwarder's connections

targetPid=""
probePids=""  # the processes whose CPU and memory count: nginx's master and workers
startTarget() {  # <target>
  local t=$1
  case $t in
    relay)
      "${relayCmd[@]}" -a "127.0.0.1:$front" --public-addr "127.0.0.1:$front" --pool none \
        >>"$work/relay.log" 2>&1 &
      ;;
    haproxy-splice|haproxy)
      # maxconn 7500: haproxy's descriptor need (about 2.5 x) fits the hard limit
      writeHaproxyConfig "$loops" 7500 "$([[ $t == haproxy-splice ]] && echo splice || echo plain)" \
        "fe:$front:$back"
      haproxy -f "$work/haproxy.cfg" -db >>"$work/haproxy.log" 2>&1 &
      ;;
    nginx)
      writeNginxConfig "$loops" 16000 "$front:$back"
      nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
      ;;
    direct)
      targetPid=""
      probePids=""
      return
      ;;
  esac
  targetPid=$!
  probePids=$targetPid
  for ((i = 0; i < 100; i++)); do
    if listening "$front" && [[ $t != nginx || $(workerPids | wc -l) -ge $loops ]]; then
      if [[ $t == nginx ]]; then probePids=$(echo "$targetPid" $(workerPids) | tr ' ' ,); fi
      return 0
    fi
    sleep 0.05
  done
  echo "bench: $t did not start listening" >&2
  exit 1
}

run() {  # <round> <target> <test> <loadgen args...>
  local round=$1 target=$2 test=$3
  shift 3
  local args=(--target "127.0.0.1:$front")
  case $target in
    relay) ;;
    direct) args=(--target "127.0.0.1:$back" --raw "127.0.0.1:$back") ;;
    *) args+=(--raw "127.0.0.1:$back") ;;
  esac
  [[ -n $probePids ]] && args+=(--pid "$probePids")
  local line
  line=$("$loadgen" "$@" "${args[@]}" --timeout 120)
  echo "round=$round target=$target test=$test $line" | tee -a "$results"
}

loads=()
busy=()
targets=(relay haproxy-splice haproxy nginx direct)
started=$(date -u '+%Y-%m-%d %H:%M UTC')
for ((r = 1; r <= rounds; r++)); do
  waitForQuiet
  loads+=("$(cut -d' ' -f1-3 /proc/loadavg)")
  busy+=("$(busyPercent)")
  echo "== round $r of $rounds (load $(cut -d' ' -f1-3 /proc/loadavg))"
  for t in "${targets[@]}"; do
    startTarget "$t"
    run "$r" "$t" single throughput --bytes "$single"
    run "$r" "$t" eight throughput --pairs 8 --bytes "$eight"
    run "$r" "$t" many throughput --pairs "$many" --bytes "$((many * manyEach))M"
    run "$r" "$t" bidir throughput --bidir --bytes "$bidir"
    run "$r" "$t" latency latency --samples "$samples"
    run "$r" "$t" pairing pairing --workers "$workers" --duration "$pairSecs"
    stopTarget
  done
  # Idle scale, each on a fresh process so that growth starts from a clean heap.
  startTarget relay
  run "$r" relay waiting idle-waiting --count "$waiting" --settle "$settleWaiting"
  stopTarget
  for t in relay haproxy-splice haproxy nginx; do
    startTarget "$t"
    run "$r" "$t" idle idle-pairs --count "$idlePairs" --settle "$settlePairs"
    stopTarget
  done
done
loads+=("$(cut -d' ' -f1-3 /proc/loadavg)")
cp "$results" "$root/docs/benchmarks-results.txt"

# ---------------------------------------------------------------------------
# Report

verdict() {  # <value> <op> <limit>
  awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN {
    if (v == "nan") { print "no figure"; exit }
    ok = (op == ">=") ? (v >= l) : (v <= l); print ok ? "**met**" : "**not met**" }'
}

human() { sed 's/G$/ GiB/; s/M$/ MiB/' <<<"$1"; }

label() {
  case $1 in
    relay) echo "relay-server" ;;
    haproxy-splice) echo "haproxy (splice)" ;;
    haproxy) echo "haproxy (default)" ;;
    nginx) echo "nginx stream" ;;
    direct) echo "direct loopback" ;;
  esac
}

md=$root/docs/benchmarks.md
png=$root/docs/benchmarks.png
{
  echo "# Benchmarks"
  echo
  echo "Produced by \`scripts/bench.sh\` on $started: $rounds interleaved rounds"
  echo "(relay, haproxy with splice, haproxy default, nginx, direct; then the idle"
  echo "measures), every figure the median over the rounds with the range in brackets."
  echo
  echo "- Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'),"
  echo "  Linux $(uname -r), $(awk '/MemTotal/ { printf("%.0f GiB", $2 / 1048576) }' /proc/meminfo) RAM."
  echo "- Load average (1, 5, 15 min) at the start of each round and at the end: $(printf '%s; ' "${loads[@]}")"
  echo "  CPU busy with other work just before each round: $(printf '%s%%; ' "${busy[@]}")"
  echo "- relay-server: $relayKind, Release build; $(haproxy -v | head -1 | cut -d' ' -f1-3);"
  echo "  $(nginx -v 2>&1 | sed 's/.*: //'). haproxy: \`nbthread $loops\`, tcp mode; nginx: \`worker_processes $loops\`"
  echo "  Everything listens on 127.0.0.1; no traffic leaves the host."
  echo "  (CPU and memory summed over its master and workers)."
  echo "- The relay runs one event loop per core ($loops); haproxy gets as many threads and"
  echo "  nginx as many worker processes."
  echo "- Throughput counts payload bytes received and checked byte for byte by the load"
  echo "  generator (\`bench/loadgen\`). CPU is user+system time of the middle process"
  echo "  (\`/proc/PID/stat\`), memory its resident set (\`VmRSS\`): kernel socket and pipe"
  echo "  buffers are not part of any process's RSS, for any of the forwarders."
  echo
  echo "## Results"
  echo
  echo "| measure | $(for t in "${targets[@]}"; do printf '%s | ' "$(label "$t")"; done)"
  echo "|---|$(for t in "${targets[@]}"; do printf -- '---|'; done)"
  row() {  # <title> <test> <key> <scale> <format>
    printf '| %s | ' "$1"
    for t in "${targets[@]}"; do printf '%s | ' "$(cell "$t" "$2" "$3" "$4" "$5")"; done
    echo
  }
  row "1 pair, $(human "$single") one way (MiB/s)" single MiBps 1 "%.0f"
  row "8 pairs, $(human "$eight") in all (MiB/s)" eight MiBps 1 "%.0f"
  row "$many pairs streaming, ${manyEach} MiB each (MiB/s)" many MiBps 1 "%.0f"
  row "1 pair both ways, $(human "$bidir") each way (MiB/s)" bidir MiBps 1 "%.0f"
  row "latency p50, 64 B ping-pong (µs)" latency p50_us 1 "%.1f"
  row "latency p90 (µs)" latency p90_us 1 "%.1f"
  row "latency p99 (µs)" latency p99_us 1 "%.1f"
  row "pairs/s (relay) or proxied connections/s, $workers workers" pairing per_s 1 "%.0f"
  row "CPU µs per pair or proxied connection" pairing cpu_us_per_item 1 "%.0f"
  row "CPU s per GiB, 1 pair" single cpu_s_per_gib 1 "%.3f"
  row "CPU s per GiB, 8 pairs" eight cpu_s_per_gib 1 "%.3f"
  row "RSS growth per streaming pair, $many pairs (KiB)" many rss_growth_per_pair_kib 1 "%.1f"
  row "RSS growth per idle pair or connection, $idlePairs (bytes)" idle growth_per_pair_bytes 1 "%.0f"
  row "RSS growth per waiting first client, $waiting (bytes)" waiting growth_per_client_bytes 1 "%.0f"
  echo
  echo "## Targets"
  echo
  echo "The round-two targets (latency 0.75 x and 0.85 x the best peer, throughput 1.3 x and 1.2 x haproxy, half its CPU per GiB, 0.8 x its connection rate) are retired: they lay past what loopback, splice and two wake-ups per round trip leave any forwarder on this machine (see the notes below)."
  echo
  hs1=$(med haproxy-splice single MiBps); r1=$(med relay single MiBps)
  bestP50=$(printf '%s\n' "$(med haproxy latency p50_us)" "$(med haproxy-splice latency p50_us)" "$(med nginx latency p50_us)" | sort -g | head -1)
  bestP99=$(printf '%s\n' "$(med haproxy latency p99_us)" "$(med haproxy-splice latency p99_us)" "$(med nginx latency p99_us)" | sort -g | head -1)
  hidle=$(printf '%s\n' "$(med haproxy idle growth_per_pair_bytes)" "$(med haproxy-splice idle growth_per_pair_bytes)" | sort -g | head -1)
  hcpu=$(med haproxy-splice pairing cpu_us_per_item)
  echo "| target | figure | verdict |"
  echo "|---|---|---|"
  x=$(ratio "$(med relay latency p50_us)" "$bestP50"); echo "| latency p50 ≤ best of haproxy and nginx (hold the lead) | ${x} x | $(verdict "$x" "<=" 1) |"
  x=$(ratio "$r1" "$hs1"); echo "| 1 pair throughput ≥ haproxy (splice) (hold the lead) | ${x} x | $(verdict "$x" ">=" 1) |"
  x=$(ratio "$(med relay single cpu_s_per_gib)" "$(med haproxy-splice single cpu_s_per_gib)"); echo "| CPU per GiB ≤ haproxy (splice), 1 pair (hold the lead) | ${x} x | $(verdict "$x" "<=" 1) |"
  x=$(ratio "$(med relay eight cpu_s_per_gib)" "$(med haproxy-splice eight cpu_s_per_gib)"); echo "| CPU per GiB ≤ haproxy (splice), 8 pairs (hold the lead) | ${x} x | $(verdict "$x" "<=" 1) |"
  x=$(med relay idle growth_per_pair_bytes); echo "| RSS per idle pair ≤ haproxy's per idle connection ($idlePairs) (hold the lead) | ${x} vs ${hidle} bytes | $(verdict "$x" "<=" "$hidle") |"
  x=$(ratio "$(med relay pairing per_s)" "$(med nginx pairing per_s)"); echo "| pairs/s ≥ nginx's proxied connections/s | ${x} x | $(verdict "$x" ">=" 1.0) |"
  x=$(ratio "$(med relay latency p99_us)" "$bestP99"); echo "| latency p99 ≤ best of haproxy and nginx | ${x} x | $(verdict "$x" "<=" 1) |"
  x=$(ratio "$(med relay pairing cpu_us_per_item)" "$(med nginx pairing cpu_us_per_item)"); echo "| CPU per pair ≤ nginx's per proxied connection | ${x} x | $(verdict "$x" "<=" 1.0) |"
  x=$(ratio "$(med relay pairing cpu_us_per_item)" "$hcpu"); echo "| CPU per pair ≤ 1.5 x haproxy (splice) per proxied connection | ${x} x | $(verdict "$x" "<=" 1.5) |"
  x=$(med relay waiting growth_per_client_bytes); echo "| ≤ 2,050 bytes RSS per waiting first client ($waiting waiting) | ${x} bytes | $(verdict "$x" "<=" 2050) |"
  x=$(med relay idle growth_per_pair_bytes); echo "| ≤ 2,450 bytes RSS per idle pair ($idlePairs) | ${x} bytes | $(verdict "$x" "<=" 2450) |"
  x=$(med relay many rss_growth_per_pair_kib); echo "| ≤ 256 KiB RSS per streaming pair ($many pairs) | ${x} KiB | $(verdict "$x" "<=" 256) |"
  echo
  echo "![throughput, latency and memory](benchmarks.png)"
  echo
  cat "$root/bench/NOTES.md"
  echo
  cat "$root/bench/PUBLIC_RELAY.md"
  echo
  if [[ -f $root/bench/SCALE.md ]]; then
    cat "$root/bench/SCALE.md"
    echo
  fi
  echo "## Reproducing"
  echo
  echo "\`scripts/bench.sh\` (about 10 minutes; \`--rounds N\`, \`--wait-idle\`) installs haproxy, nginx"
  echo "and gnuplot where missing, builds \`build/bench\` (Release), runs every target in turn and"
  echo "rewrites this page, the plot and \`docs/benchmarks-results.txt\` (every raw line)."
  echo "Single measures: \`build/bench/bench/loadgen/relay-loadgen\` (run it without arguments for its modes)."
  echo "\`scripts/bench-public-relay.sh\` measures the public-relay options (section above); its"
  echo "results are kept by hand in \`bench/PUBLIC_RELAY.md\`, which \`scripts/bench.sh\` copies here."
  echo "\`scripts/bench.sh --scale\` measures crowds and rewrites the Scale section (above)."
} >"$md"

# Plot: throughput, latency, CPU per pairing and memory side by side.
dat=$work/plot.dat
{
  echo "# target single eight many bidir p50 p99 idle pairing_cpu"
  for t in "${targets[@]}"; do
    printf '"%s" %s %s %s %s %s %s %s %s\n' "$(label "$t")" \
      "$(med "$t" single MiBps)" "$(med "$t" eight MiBps)" "$(med "$t" many MiBps)" \
      "$(med "$t" bidir MiBps)" "$(med "$t" latency p50_us)" "$(med "$t" latency p99_us)" \
      "$(med "$t" idle growth_per_pair_bytes)" "$(med "$t" pairing cpu_us_per_item)"
  done
} | sed 's/ nan/ NaN/g' >"$dat"
gnuplot <<EOF
set terminal pngcairo size 1900,480 font "sans,10"
set output "$png"
set multiplot layout 1,4 title "relay-server vs reference forwarders (medians of $rounds rounds, loopback, $(nproc) cores)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set grid ytics
set key top right font ",9"
set xtics rotate by -25 scale 0
set datafile missing "NaN"
set title "Throughput (MiB/s)"
set yrange [0:*]
plot "$dat" using 2:xtic(1) title "1 pair", '' using 3 title "8 pairs", '' using 4 title "$many pairs", '' using 5 title "both ways"
set title "Latency, 64 B ping-pong (µs)"
set logscale y
set yrange [*:*]
plot "$dat" using 6:xtic(1) title "p50", '' using 7 title "p99"
unset logscale y
set yrange [0:*]
set title "CPU per pairing or proxied connection (µs)"
plot "$dat" every ::0::3 using 9:xtic(1) title "$workers workers" lc rgb "#c64"
set title "RSS growth per idle pair or proxied connection (bytes)"
plot "$dat" every ::0::3 using 8:xtic(1) title "$idlePairs idle" lc rgb "#4a7"
unset multiplot
EOF
echo "wrote $md and $png"
