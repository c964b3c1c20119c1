# Helpers shared by scripts/bench.sh and scripts/bench-scale.sh (sourced).
# waitForQuiet reads $waitIdle; stat reads the results file $results; the
# forwarders' configurations go under the work directory $work.

# The target started last: its PID, and the processes whose CPU and memory
# count (nginx's master and workers), set by each script's startTarget.
workerPids() { ps -o pid= --ppid "$targetPid" | tr -d ' '; }
stopTarget() {
  if [[ -n $targetPid ]]; then
    kill "$targetPid" 2>/dev/null || true
    wait "$targetPid" 2>/dev/null || true
    targetPid=""
    probePids=""
  fi
}

# haproxy in tcp mode forwarding each route 127.0.0.1:front -> 127.0.0.1:back
# through a frontend and a backend named after it; "splice" adds splicing in
# both directions, "plain" keeps haproxy's defaults.
writeHaproxyConfig() {  # <threads> <maxconn> <splice|plain> <name:front:back>...
  local threads=$1 maxconn=$2 splice=$3 route name front back
  shift 3
  {
    echo "global"
    echo "  nbthread $threads"
    echo "  maxconn $maxconn"
    echo "defaults"
    echo "  mode tcp"
    echo "  timeout connect 5s"
    echo "  timeout client 600s"
    echo "  timeout server 600s"
    if [[ $splice == splice ]]; then
      echo "  option splice-request"
      echo "  option splice-response"
    fi
    for route in "$@"; do
      IFS=: read -r name front back <<<"$route"
      echo "frontend $name"
      echo "  bind 127.0.0.1:$front"
      echo "  default_backend $name"
      echo "backend $name"
      echo "  server s1 127.0.0.1:$back"
    done
  } >"$work/haproxy.cfg"
}

# nginx's stream proxy forwarding each route 127.0.0.1:front -> 127.0.0.1:back.
writeNginxConfig() {  # <workers> <worker_connections> <front:back>...
  local workers=$1 connections=$2 route
  shift 2
  mkdir -p "$work/nginx"
  {
    cat <<EOF
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
daemon off;
master_process on;
worker_processes $workers;
worker_rlimit_nofile 20000;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections $connections; }
stream {
EOF
    for route in "$@"; do
      echo "  server { listen 127.0.0.1:${route%%:*}; proxy_pass 127.0.0.1:${route#*:}; proxy_timeout 600s; }"
    done
    echo "}"
  } >"$work/nginx/nginx.conf"
}

# Whether something listens on the port, read from /proc: a probing connection
# would make a forwarder open one to the load generator's backend port.
listening() {
  awk -v port="$(printf ':%04X' "$1")" '$4 == "0A" && substr($2, length($2) - 4) == port { found = 1 }
    END { exit !found }' /proc/net/tcp /proc/net/tcp6
}
portFree() { ! listening "$1"; }

# The first of N consecutive free ports.
pickPorts() {  # <N>
  local p i free
  for ((;;)); do
    p=$((20000 + RANDOM % 10000))
    free=1
    for ((i = 0; i < $1; i++)); do portFree $((p + i)) || free=0; done
    if ((free)); then echo "$p"; return; fi
  done
}

# Share of CPU time the machine spent busy over 2 s (nothing of ours runs then).
busyPercent() {
  local a b
  a=($(head -1 /proc/stat))
  sleep 2
  b=($(head -1 /proc/stat))
  awk -v a="${a[*]}" -v b="${b[*]}" 'BEGIN { n = split(a, x); split(b, y); t = 0
    for (i = 2; i <= n; i++) t += y[i] - x[i]
    idle = (y[5] - x[5]) + (y[6] - x[6]); printf("%d", t > 0 ? 100 * (t - idle) / t : 0) }'
}
waitForQuiet() {
  ((waitIdle)) || return 0
  for ((i = 0; i < 60; i++)); do
    (($(busyPercent) < 10)) && return 0
  done
  echo "bench: the machine stayed busy; measuring anyway" >&2
}

# stat <target> <test> <key>: "median min max" over the rounds.
stat() {
  grep -E "target=$1 test=$2 " "$results" | tr ' ' '\n' | sed -n "s/^$3=//p" | sort -g |
    awk '{ v[NR] = $1 } END {
      if (NR == 0) { print "nan nan nan"; exit }
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      print m, v[1], v[NR] }'
}
med() { stat "$@" | cut -d' ' -f1; }
cell() {  # <target> <test> <key> <scale> <format>
  local s
  s=$(stat "$1" "$2" "$3")
  [[ $s == "nan nan nan" ]] && { echo "–"; return; }
  awk -v s="$s" -v k="$4" -v f="$5" 'BEGIN { split(s, a, " ");
    printf(f " (" f "–" f ")", a[1] * k, a[2] * k, a[3] * k) }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0 || a == "nan" || b == "nan") print "nan"; else printf("%.2f", a / b) }'; }
