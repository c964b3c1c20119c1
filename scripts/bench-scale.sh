#!/usr/bin/env bash
# Crowds: what thousands of waiting first clients and idle pairs cost the
# relay, idle pairs beside haproxy's and nginx's proxied connections, and the
# pairing rate and latency with the biggest crowd held against an empty
# target. Targets run interleaved (A B C A B C ...) for several rounds; the
# medians go to bench/SCALE.md, which replaces the "Scale" section of
# docs/benchmarks.md, and the plot to docs/benchmarks-scale.png.
#
#   scripts/bench-scale.sh [--rounds N] [--quick] [--no-setup] [--wait-idle] [--build DIR]
#   scripts/bench-scale.sh --report RESULTS
#
# (also run as scripts/bench.sh --scale). --quick shrinks every crowd (for
# trying the script, not for figures); --wait-idle waits before each round
# until other work takes less than a tenth of the CPU. --report measures
# nothing and rewrites the section and plot from a results file kept by an
# earlier run (docs/benchmarks-scale-results.txt).
#
# Descriptors: one process may hold at most `ulimit -Hn` (20,000 here). The
# crowd is held by one load generator process and the pairing workers run in
# a second one; the largest crowds (18,000 waiting clients, 9,000 pairs, that
# is 18,000 connections) leave the relay and the forwarders room for the
# pairing connections under the same limit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/bench-common.sh

rounds=3
quick=0
setup=1
waitIdle=0
build=$root/build/bench
reportFrom=""
usage="usage: $0 [--rounds N] [--quick] [--no-setup] [--wait-idle] [--build DIR] | --report RESULTS"
while (($#)); do
  case $1 in
    --rounds) rounds=$2; shift ;;
    --quick) quick=1 ;;
    --no-setup) setup=0 ;;
    --wait-idle) waitIdle=1 ;;
    --build) build=$2; shift ;;
    --report) reportFrom=$(realpath "$2"); shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift
done
((rounds >= 1)) || { echo "$usage" >&2; exit 2; }

loadgen=$build/bench/loadgen/relay-loadgen
relayCmd=("$build/relay-server" run)

if [[ -n $reportFrom ]]; then
  rounds=$(results=$reportFrom med machine started rounds)
  quick=$(results=$reportFrom med machine started quick)
fi
if ((quick)); then
  waitingSizes=(300 1000 2000); pairSizes=(150 500 1000)
  settleWaiting=6.5; settlePairs=1; pairSecs=1; samples=1000
else
  waitingSizes=(1000 5000 18000); pairSizes=(1000 5000 9000)
  settleWaiting=7; settlePairs=3; pairSecs=2; samples=5000
fi
bigWaiting=${waitingSizes[-1]}
bigPairs=${pairSizes[-1]}
workers=8
keepAlivePeriod=3
maxGap=$((keepAlivePeriod + 1))
loops=$(nproc)
targets=(relay haproxy nginx)

work=$(mktemp -d /tmp/relay-bench-scale.XXXXXX)
holderPid=""
trap 'releaseCrowd; stopTarget; rm -rf "$work"' EXIT
results=$work/results.txt
: >"$results"
[[ -z $reportFrom ]] || cp "$reportFrom" "$results"

# The crowd goes through front -> back; pairing and latency beside it through
# front2 -> back2, a second listener of the same forwarder, since the crowd's
# load generator owns back. The relay pairs on its one listener.
front=$(pickPorts 4)
back=$((front + 1))
front2=$((front + 2))
back2=$((front + 3))

targetPid=""
probePids=""
startTarget() {  # <target>
  local t=$1
  case $t in
    relay)
      "${relayCmd[@]}" -a "127.0.0.1:$front" --public-addr "127.0.0.1:$front" --pool none \
        >>"$work/relay.log" 2>&1 &
      ;;
    haproxy)
      writeHaproxyConfig "$loops" $((bigPairs + 200)) plain "crowd:$front:$back" "beside:$front2:$back2"
      haproxy -f "$work/haproxy.cfg" -db >>"$work/haproxy.log" 2>&1 &
      ;;
    nginx)
      writeNginxConfig "$loops" 19500 "$front:$back" "$front2:$back2"
      nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
      ;;
  esac
  targetPid=$!
  probePids=$targetPid
  for ((i = 0; i < 100; i++)); do
    if listening "$front" && { [[ $t == relay ]] || listening "$front2"; } &&
      [[ $t != nginx || $(workerPids | wc -l) -ge $loops ]]; then
      if [[ $t == nginx ]]; then probePids=$(echo "$targetPid" $(workerPids) | tr ' ' ,); fi
      return 0
    fi
    sleep 0.05
  done
  echo "bench: $t did not start listening" >&2
  exit 1
}

record() {  # <round> <target> <test> <line>
  [[ -n $4 ]] || { echo "bench: no figures for $3 on $2" >&2; exit 1; }
  echo "round=$1 target=$2 test=$3 $4" | tee -a "$results"
}

# Load generator arguments for the crowd (front) or for work beside it (front2).
# The crowd connects from a loopback address of its own: its thousands of
# ports to the target would otherwise make every connection beside it from
# 127.0.0.1 search long for a free port, in the load generator's kernel time.
crowdArgs() {  # <target>
  local args=(--target "127.0.0.1:$front" --source 127.0.0.2 --pid "$probePids")
  [[ $1 == relay ]] || args+=(--raw "127.0.0.1:$back")
  echo "${args[@]}"
}
besideArgs() {  # <target>
  local args=(--target "127.0.0.1:$front2" --raw "127.0.0.1:$back2" --pid "$probePids")
  [[ $1 == relay ]] && args=(--target "127.0.0.1:$front" --pid "$probePids")
  echo "${args[@]}"
}

# Pairing rate and latency through the target, as it stands (empty or beside
# a held crowd).
measure() {  # <round> <target> <label>
  local r=$1 t=$2 label=$3 line
  line=$("$loadgen" pairing --workers "$workers" --duration "$pairSecs" $(besideArgs "$t") --timeout 120)
  record "$r" "$t" "$label-pairing" "$line"
  line=$("$loadgen" latency --samples "$samples" $(besideArgs "$t") --timeout 120)
  record "$r" "$t" "$label-latency" "$line"
}

# A crowd held by a second load generator process while measure runs beside it.
holdCrowd() {  # <target> <idle mode and its options...>
  local t=$1
  shift
  rm -f "$work/ready"
  "$loadgen" "$@" $(crowdArgs "$t") --hold 240 --ready-file "$work/ready" --timeout 400 \
    >"$work/crowd.out" &
  holderPid=$!
  until [[ -e $work/ready ]]; do
    if ! kill -0 "$holderPid" 2>/dev/null; then
      wait "$holderPid" || true
      holderPid=""
      echo "bench: the crowd could not be set up on $t" >&2
      exit 1
    fi
    sleep 0.1
  done
}
releaseCrowd() {
  [[ -n $holderPid ]] || return 0
  kill -TERM "$holderPid" 2>/dev/null || true
  local status=0
  wait "$holderPid" || status=$?
  holderPid=""
  if ((status != 0)); then
    echo "bench: the crowd lost a connection or its keep-alives came late" >&2
    exit 1
  fi
}

# One crowd of the given size on a fresh target (so growth starts from a clean
# heap); the biggest is held while pairing and latency are measured beside it.
crowd() {  # <round> <target> <kind: waiting or pairs> <count>
  local r=$1 t=$2 kind=$3 n=$4 mode=idle-pairs settle=$settlePairs big=$bigPairs
  if [[ $kind == waiting ]]; then mode=idle-waiting settle=$settleWaiting big=$bigWaiting; fi
  local options=("$mode" --count "$n" --settle "$settle" --max-gap "$maxGap")
  startTarget "$t"
  if ((n == big)); then
    holdCrowd "$t" "${options[@]}"
    record "$r" "$t" "$kind-$n" "$(head -1 "$work/crowd.out")"
    measure "$r" "$t" "beside-$kind"
    releaseCrowd
    record "$r" "$t" "hold-$kind-$n" "$(sed -n 2p "$work/crowd.out")"
  else
    local line
    line=$("$loadgen" "${options[@]}" $(crowdArgs "$t") --timeout 300)
    record "$r" "$t" "$kind-$n" "$line"
  fi
  stopTarget
}

# The machine's state, kept among the results: the load average and the CPU
# other work took just before a round.
recordMachine() {  # <round>
  local load
  read -ra load </proc/loadavg
  record "$1" machine state "load1=${load[0]} load5=${load[1]} load15=${load[2]} busy_pct=$(busyPercent)"
}

measureAll() {
if ((setup)); then scripts/setup.sh haproxy nginx libnginx-mod-stream gnuplot-nox; fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DRELAY_WERROR=ON >/dev/null
cmake --build "$build" -j 2 --target relay-loadgen relay-server >/dev/null
record 0 machine started "date=$(date -u '+%Y-%m-%d_%H:%M_UTC') rounds=$rounds quick=$quick"
for ((r = 1; r <= rounds; r++)); do
  waitForQuiet
  recordMachine "$r"
  echo "== round $r of $rounds"
  for t in "${targets[@]}"; do
    startTarget "$t"
    measure "$r" "$t" empty
    stopTarget
  done
  for n in "${pairSizes[@]}"; do
    for t in "${targets[@]}"; do crowd "$r" "$t" pairs "$n"; done
  done
  for n in "${waitingSizes[@]}"; do crowd "$r" relay waiting "$n"; done
done
recordMachine end
cp "$results" "$root/docs/benchmarks-scale-results.txt"
}

if [[ -z $reportFrom ]]; then measureAll; fi

# ---------------------------------------------------------------------------
# Report

label() {
  case $1 in
    relay) echo "relay-server" ;;
    haproxy) echo "haproxy" ;;
    nginx) echo "nginx stream" ;;
  esac
}
# CPU % of a core for 100,000 waiting clients, from the biggest crowd's figure.
per100k() {
  awk -v c="$(med relay "waiting-$bigWaiting" cpu_percent)" -v n="$bigWaiting" \
    'BEGIN { if (c == "nan") print "nan"; else printf("%.0f", c * 100000 / n) }'
}

# "1.2 2.0 2.3 (busy 4%); ..." for every round and the end.
machineStates() {
  grep ' target=machine test=state ' "$results" | awk '{ for (i = 4; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf("%s %s %s (other work %s%%); ", v["load1"], v["load5"], v["load15"], v["busy_pct"]) }'
}

section=$root/bench/SCALE.md
png=$root/docs/benchmarks-scale.png
{
  echo "## Scale"
  echo
  started=$(grep -o ' date=[^ ]*' "$results" | cut -d= -f2 | tr _ ' ')
  echo "Produced by \`scripts/bench.sh --scale\` on $started: $rounds interleaved rounds"
  echo "(relay, haproxy, nginx at each size), every figure the median over the rounds with"
  echo "the range in brackets."
  echo
  echo "- Machine: $(nproc) cores shared with other work. Load average (1, 5, 15 min) at the"
  echo "  start of each round and at the end, with the CPU other work took just before:"
  echo "  $(machineStates)"
  echo "- relay-server run (Release); haproxy \`nbthread $loops\` (default options, no splice);"
  echo "  nginx \`worker_processes $loops\`. Everything on loopback."
  echo "- Each crowd is set up on a freshly started target by one load generator process,"
  echo "  connecting from 127.0.0.2. CPU is the target's over the ${settleWaiting} s (waiting) or"
  echo "  ${settlePairs} s (pairs) the crowd then sits idle, memory its RSS growth over the crowd."
  echo "  The biggest crowd is then held while a second load generator process, from"
  echo "  127.0.0.1, pairs and pings beside it."
  echo "- Descriptors: a process may hold $(ulimit -Hn) here. The crowd's process holds one per"
  echo "  waiting client or two per pair ($bigWaiting at most), the relay as many plus its"
  echo "  listener and the pairing workers' connections (at most $((2 * workers)) at once), so"
  echo "  $bigWaiting waiting clients fit with pairing beside them. The crowd comes from an"
  echo "  address of its own: with 18,000 connections from 127.0.0.1 to the relay's port,"
  echo "  each further connect() from there searched the kernel's ports for a free one, and"
  echo "  pairing beside 9,000 idle pairs fell from about 5,800 to 520 a second, a cost of"
  echo "  the load generator, not of the relay."
  echo
  echo "### Waiting first clients (relay)"
  echo
  echo "| waiting clients | CPU (% of a core) | longest keep-alive gap (s) | RSS per client (bytes) |"
  echo "|---|---|---|---|"
  for n in "${waitingSizes[@]}"; do
    echo "| $n | $(cell relay "waiting-$n" cpu_percent 1 "%.1f") |" \
      "$(cell relay "waiting-$n" keepalive_longest_gap_s 1 "%.3f") |" \
      "$(cell relay "waiting-$n" growth_per_client_bytes 1 "%.0f") |"
  done
  echo
  echo "Extrapolated linearly from $bigWaiting, 100,000 waiting clients would take about"
  echo "$(per100k)% of a core. Every client heard its keep-alive byte at most $maxGap s"
  echo "apart (one period and a second) in every run, also while pairs were made beside"
  echo "the crowd (longest gap then: $(cell relay "hold-waiting-$bigWaiting" keepalive_longest_gap_s 1 "%.3f") s)."
  echo
  echo "### Idle pairs"
  echo
  echo "| idle pairs | $(for t in "${targets[@]}"; do printf 'RSS per pair, %s (bytes) | ' "$(label "$t")"; done)$(for t in "${targets[@]}"; do printf 'CPU, %s (%% of a core) | ' "$(label "$t")"; done)"
  echo "|---|$(for t in "${targets[@]}"; do printf -- '---|---|'; done)"
  for n in "${pairSizes[@]}"; do
    printf '| %s | ' "$n"
    for t in "${targets[@]}"; do printf '%s | ' "$(cell "$t" "pairs-$n" growth_per_pair_bytes 1 "%.0f")"; done
    for t in "${targets[@]}"; do printf '%s | ' "$(cell "$t" "pairs-$n" cpu_percent 1 "%.1f")"; done
    echo
  done
  echo
  echo "A pair is two client connections on the relay; through a forwarder it is a"
  echo "proxied connection pair (the client's and the forwarder's to the backend). At"
  echo "$bigPairs pairs the relay holds $(ratio "$(med relay "pairs-$bigPairs" growth_per_pair_bytes)" "$(med haproxy "pairs-$bigPairs" growth_per_pair_bytes)") x haproxy's memory per pair and"
  echo "$(ratio "$(med relay "pairs-$bigPairs" growth_per_pair_bytes)" "$(med nginx "pairs-$bigPairs" growth_per_pair_bytes)") x nginx's. Kernel socket buffers are in no process's RSS."
  echo
  echo "### Pairing beside a crowd"
  echo
  echo "$workers workers; a pairing on the relay is two connections, two room requests and"
  echo "\"paired\" on both, then the second client ends and the relay closes both; a proxied"
  echo "connection through a forwarder is one connection with 8 bytes there and back."
  echo "Latency is a 64 B ping-pong on one pair."
  echo
  echo "| target, state | pairings or connections/s | vs empty | CPU µs each | latency p50 (µs) | p99 (µs) |"
  echo "|---|---|---|---|---|---|"
  besideRow() {  # <target> <label> <title>
    echo "| $(label "$1"), $3 | $(cell "$1" "$2-pairing" per_s 1 "%.0f") |" \
      "$(ratio "$(med "$1" "$2-pairing" per_s)" "$(med "$1" empty-pairing per_s)") |" \
      "$(cell "$1" "$2-pairing" cpu_us_per_item 1 "%.0f") |" \
      "$(cell "$1" "$2-latency" p50_us 1 "%.1f") | $(cell "$1" "$2-latency" p99_us 1 "%.1f") |"
  }
  for t in "${targets[@]}"; do
    besideRow "$t" empty "empty"
    [[ $t == relay ]] && besideRow "$t" beside-waiting "$bigWaiting waiting"
    besideRow "$t" beside-pairs "$bigPairs idle pairs"
  done
  echo
  echo "Relay against the forwarders, empty: pairings/s $(ratio "$(med relay empty-pairing per_s)" "$(med haproxy empty-pairing per_s)") x haproxy's"
  echo "and $(ratio "$(med relay empty-pairing per_s)" "$(med nginx empty-pairing per_s)") x nginx's proxied connections/s; CPU per pairing"
  echo "$(ratio "$(med relay empty-pairing cpu_us_per_item)" "$(med haproxy empty-pairing cpu_us_per_item)") x haproxy's and $(ratio "$(med relay empty-pairing cpu_us_per_item)" "$(med nginx empty-pairing cpu_us_per_item)") x nginx's per connection;"
  echo "latency p50 $(ratio "$(med relay empty-latency p50_us)" "$(med haproxy empty-latency p50_us)") x haproxy's and $(ratio "$(med relay empty-latency p50_us)" "$(med nginx empty-latency p50_us)") x nginx's,"
  echo "p99 $(ratio "$(med relay empty-latency p99_us)" "$(med haproxy empty-latency p99_us)") x and $(ratio "$(med relay empty-latency p99_us)" "$(med nginx empty-latency p99_us)") x."
  echo
  echo "![memory and CPU of idle crowds](benchmarks-scale.png)"
  echo
  if [[ -f $root/bench/SCALE_NOTES.md ]]; then
    cat "$root/bench/SCALE_NOTES.md"
    echo
  fi
  echo "\`scripts/bench.sh --scale --wait-idle\` (about 6 minutes with 3 rounds on an idle"
  echo "machine; \`--rounds N\`) rewrites this section (kept in \`bench/SCALE.md\`), its plot"
  echo "and \`docs/benchmarks-scale-results.txt\` (every raw line);"
  echo "\`scripts/bench-scale.sh --report docs/benchmarks-scale-results.txt\` rewrites the first two"
  echo "from the last."
} >"$section"

# Splice the section into the page: in place of the old one, or before Reproducing.
md=$root/docs/benchmarks.md
awk -v file="$section" '
  function put() { while ((getline line < file) > 0) print line; print ""; done = 1 }
  /^## Scale$/ { put(); skip = 1; next }
  skip && /^## / { skip = 0 }
  skip { next }
  /^## Reproducing$/ && !done { put() }
  { print }
  END { if (!done) { print ""; put() } }' "$md" >"$work/benchmarks.md"
cp "$work/benchmarks.md" "$md"

# Plot: the target's memory and CPU against the clients it holds.
dat=$work/scale.dat
{
  echo "# clients relay-waiting-MiB relay-waiting-cpu (then per target: clients MiB cpu)"
  for i in "${!waitingSizes[@]}"; do
    n=${waitingSizes[$i]} p=${pairSizes[$i]}
    printf '%s %s %s' "$n" \
      "$(awk -v b="$(med relay "waiting-$n" growth_per_client_bytes)" -v n="$n" 'BEGIN { print b * n / 1048576 }')" \
      "$(med relay "waiting-$n" cpu_percent)"
    for t in "${targets[@]}"; do
      printf ' %s %s %s' "$((2 * p))" \
        "$(awk -v b="$(med "$t" "pairs-$p" growth_per_pair_bytes)" -v n="$p" 'BEGIN { print b * n / 1048576 }')" \
        "$(med "$t" "pairs-$p" cpu_percent)"
    done
    echo
  done
} | sed 's/nan/NaN/g' >"$dat"
gnuplot <<EOF
set terminal pngcairo size 1200,460 font "sans,10"
set output "$png"
set multiplot layout 1,2 title "Idle crowds: memory and CPU of the middle process (medians of $rounds rounds, loopback, $(nproc) cores)"
set datafile missing "NaN"
set grid
set key top left font ",9"
set xlabel "clients held (a pair is two)"
set format x "%gk"
set xrange [0:*]
set yrange [0:*]
set style data linespoints
set title "RSS growth (MiB)"
plot "$dat" using (\$1/1000):2 title "relay, waiting first clients" lw 2 pt 7, \
  '' using (\$4/1000):5 title "relay, idle pairs" lw 2 pt 5, \
  '' using (\$7/1000):8 title "haproxy, idle proxied pairs" pt 9, \
  '' using (\$10/1000):11 title "nginx, idle proxied pairs" pt 11
set title "CPU while idle (% of a core)"
plot "$dat" using (\$1/1000):3 title "relay, waiting first clients" lw 2 pt 7, \
  '' using (\$4/1000):6 title "relay, idle pairs" lw 2 pt 5, \
  '' using (\$7/1000):9 title "haproxy, idle proxied pairs" pt 9, \
  '' using (\$10/1000):12 title "nginx, idle proxied pairs" pt 11
unset multiplot
EOF
echo "wrote $section, $md and $png"
