#!/usr/bin/env bash
# HTTP figures, measured side by side with nginx on loopback:
#   http.notfound_vs_nginx               GET / -> 404 "Not Found": rps gateway / rps nginx; the
#                                        gateway is the real executable, logging each 404's
#                                        warning as JSON to a file; nginx writes its access
#                                        log line, both buffered 64 KiB and flushed each second
#   http.notfound_p99_vs_nginx           p99 latency gateway / nginx over the same runs
#   http.idle_conn_kib                   resident memory added per idle keep-alive connection
#   http.coroutine_reply_vs_notfound     GET /reply, a seven-byte body written from a request
#                                        coroutine that does not wait, over GET / answered 404
#                                        from the first stage; same server, runs alternating
#   http.suspended_request_kib           resident memory added per request suspended on a timer
#                                        (1,000 of them, their connections included)
#   http.notfound_under_suspended_requests
#                                        GET / rps while 1,000 requests wait on a 2 s timer
#                                        through Suspend, over the unloaded rps
#   http.notfound_under_blocked_servlets GET / rps while 1,000 requests sleep 2 s through
#                                        RunBlocking, over the unloaded rps
# Both servers get the same cores (taskset) and as many threads/workers as cores; wrk runs on
# other cores with 64 connections. Runs alternate between the two servers (or the two paths, or
# loaded and unloaded); a figure is the median over the rounds of the ratio within each round.
# Usage: bench/web_http.sh BUILD_DIR
# (WEB_BENCH_SECONDS and WEB_BENCH_ROUNDS change the length of each run and the number of
# rounds; WEB_BENCH_ONLY_NGINX=1 stops after the comparison with nginx.)
set -euo pipefail
build=${1:?usage: web_http.sh BUILD_DIR}
tool=$build/bench/bench_web
[ -x "$tool" ] || { echo "web_http.sh: $tool is missing" >&2; exit 1; }
[ -x "$build/kelpwave-gateway" ] || { echo "web_http.sh: $build/kelpwave-gateway is missing" >&2; exit 1; }
command -v wrk >/dev/null || { echo "web_http.sh: wrk is missing" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "web_http.sh: nginx is missing" >&2; exit 1; }

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# The CPUs this script may use, in order (a container may allow only some).
cpus=()
for part in $(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status | tr ',' ' '); do
  if [[ $part == *-* ]]; then
    for ((c = ${part%-*}; c <= ${part#*-}; c++)); do cpus+=("$c"); done
  else
    cpus+=("$part")
  fi
done
[ ${#cpus[@]} -ge 2 ] || { echo "web_http.sh: needs at least 2 CPUs" >&2; exit 1; }
if [ ${#cpus[@]} -ge 8 ]; then
  server_n=2; wrk_threads=4
elif [ ${#cpus[@]} -ge 3 ]; then
  server_n=1; wrk_threads=2
else
  server_n=1; wrk_threads=1
fi
server_cores=$(IFS=,; echo "${cpus[*]:0:server_n}")
client_cores=$(IFS=,; echo "${cpus[*]:server_n}")
duration=${WEB_BENCH_SECONDS:-3}
rounds=${WEB_BENCH_ROUNDS:-7}

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

start_gateway() {  # sets gw_pid, gw_port
  rm -f "$tmp/port"
  taskset -c "$server_cores" "$tool" serve "$tmp/port" "$server_n" &
  gw_pid=$!
  pids+=("$gw_pid")
  for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done
  gw_port=$(cat "$tmp/port")
}
# The gateway executable itself, with a configuration and development keys made here.
start_real_gateway() {  # sets gw_pid, gw_port
  gw_port=$("$tool" freeport)
  mkdir -p "$tmp/gw-conf"
  openssl genrsa -out "$tmp/gw-conf/kelpWave-private.key" 2048 2>/dev/null
  openssl rsa -in "$tmp/gw-conf/kelpWave-private.key" -pubout -out "$tmp/gw-conf/kelpWave-public.pem" 2>/dev/null
  cat >"$tmp/gw-conf/config.json" <<EOF
{"serverHandler": {"network": "tcp", "address": "127.0.0.1:$gw_port", "name": "kelpwave-gateway",
  "readTimeout": 30000000000, "writeTimeout": 30000000000}}
EOF
  cat >"$tmp/gw-conf/logging.json" <<EOF
{"level": "info", "encoding": "json",
 "encoderConfig": {"messageKey": "msg", "levelKey": "level", "timeKey": "ts", "callerKey": "caller",
                   "timeEncoder": "iso8601", "callerEncoder": "short"},
 "outputPaths": ["$tmp/gw-conf/gateway.log"], "errorOutputPaths": ["stderr"]}
EOF
  taskset -c "$server_cores" "$build/kelpwave-gateway" -config-dir "$tmp/gw-conf" \
    -log-config "$tmp/gw-conf/logging.json" &
  gw_pid=$!
  pids+=("$gw_pid")
  for _ in $(seq 100); do port_open "$gw_port" && break; sleep 0.05; done
}
stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

start_nginx() {  # sets ng_pid, ng_port
  ng_port=$("$tool" freeport)
  mkdir -p "$tmp/nginx"
  local user_line=""
  [ "$(id -u)" -eq 0 ] && user_line="user $(id -un);"
  cat >"$tmp/nginx/nginx.conf" <<EOF
$user_line
daemon off;
master_process on;
worker_processes $server_n;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 20000; }
http {
  # One line per request to a file, buffered as the gateway buffers its log file.
  access_log $tmp/nginx/access.log combined buffer=64k flush=1s;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  default_type "text/plain; charset=utf-8";
  server {
    listen 127.0.0.1:$ng_port;
    location / { return 404 "Not Found"; }
  }
}
EOF
  taskset -c "$server_cores" "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" &
  ng_pid=$!
  pids+=("$ng_pid")
  for _ in $(seq 100); do port_open "$ng_port" && break; sleep 0.05; done
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# wrk on the client cores against port $1, path $2 (default /); prints "RPS P99_MICROSECONDS".
run_wrk() {
  local out
  out=$(taskset -c "$client_cores" wrk -t"$wrk_threads" -c64 -d"${duration}s" --latency "http://127.0.0.1:$1${2:-/}")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/, "", v); print v} else if (v ~ /ms$/) {sub(/ms$/, "", v); print v*1000} else if (v ~ /s$/) {sub(/s$/, "", v); print v*1000000}}' <<<"$out")
  echo "$rps $p99"
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
figure() { awk -v n="$1" -v v="$2" -v op="$3" -v t="$4" 'BEGIN {printf "%s: %.2f (goal %s %s)\n", n, v, op, t}'; }

# ---- GET / 404 against nginx ----
start_real_gateway
start_nginx
taskset -c "$client_cores" wrk -t"$wrk_threads" -c64 -d1s "http://127.0.0.1:$gw_port/" >/dev/null
taskset -c "$client_cores" wrk -t"$wrk_threads" -c64 -d1s "http://127.0.0.1:$ng_port/" >/dev/null
: >"$tmp/gw" && : >"$tmp/ng" && : >"$tmp/ratios"
for round in $(seq "$rounds"); do
  # Rounds alternate which server goes first; each round's ratios pair runs next to each other.
  if [ $((round % 2)) -eq 1 ]; then
    g=$(run_wrk "$gw_port"); n=$(run_wrk "$ng_port")
  else
    n=$(run_wrk "$ng_port"); g=$(run_wrk "$gw_port")
  fi
  echo "$g" >>"$tmp/gw"
  echo "$n" >>"$tmp/ng"
  awk -v g="$g" -v n="$n" 'BEGIN {split(g, a, " "); split(n, b, " "); print a[1] / b[1], a[2] / b[2]}' >>"$tmp/ratios"
done
gw_rps=$(cut -d' ' -f1 "$tmp/gw" | median)
ng_rps=$(cut -d' ' -f1 "$tmp/ng" | median)
gw_p99=$(cut -d' ' -f2 "$tmp/gw" | median)
ng_p99=$(cut -d' ' -f2 "$tmp/ng" | median)
echo "web_http: $server_n server core(s); gateway $gw_rps rps p99 ${gw_p99}us; nginx $ng_rps rps p99 ${ng_p99}us (medians of $rounds rounds)" >&2
figure http.notfound_vs_nginx "$(cut -d' ' -f1 "$tmp/ratios" | median)" ">=" 1.0
figure http.notfound_p99_vs_nginx "$(cut -d' ' -f2 "$tmp/ratios" | median)" "<=" 1.0
stop_pid "$ng_pid"
stop_pid "$gw_pid"

[ -n "${WEB_BENCH_ONLY_NGINX:-}" ] && exit 0

# ---- resident memory per idle keep-alive connection ----
conns=10000
start_gateway
"$tool" idle "$gw_port" 100 </dev/null >/dev/null  # a few requests first, so the loops are warm
sleep 0.3
rss_before=$(awk '/^VmRSS:/ {print $2}' "/proc/$gw_pid/status")
mkfifo "$tmp/hold"
taskset -c "$client_cores" "$tool" idle "$gw_port" "$conns" <"$tmp/hold" >"$tmp/idle.out" &
idle_pid=$!
pids+=("$idle_pid")
exec 4>"$tmp/hold"  # holds the client's standard input open
for _ in $(seq 600); do grep -q ready "$tmp/idle.out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$tmp/idle.out" || { echo "web_http: idle client did not get ready" >&2; exit 1; }
sleep 0.5
rss_after=$(awk '/^VmRSS:/ {print $2}' "/proc/$gw_pid/status")
exec 4>&-
wait "$idle_pid" || true
echo "web_http: RSS ${rss_before} KiB idle, ${rss_after} KiB with $conns connections" >&2
figure http.idle_conn_kib "$(awk -v a="$rss_after" -v b="$rss_before" -v n="$conns" 'BEGIN {print (a - b) / n}')" "<=" 16
stop_pid "$gw_pid"

# ---- a reply from a request coroutine against the 404 of the first stage ----
start_gateway
taskset -c "$client_cores" wrk -t"$wrk_threads" -c64 -d1s "http://127.0.0.1:$gw_port/" >/dev/null
taskset -c "$client_cores" wrk -t"$wrk_threads" -c64 -d1s "http://127.0.0.1:$gw_port/reply" >/dev/null
: >"$tmp/ratios"
for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    c=$(run_wrk "$gw_port" /reply); n=$(run_wrk "$gw_port" /)
  else
    n=$(run_wrk "$gw_port" /); c=$(run_wrk "$gw_port" /reply)
  fi
  echo "web_http: round $round: /reply ${c%% *} rps, / ${n%% *} rps" >&2
  awk -v c="$c" -v n="$n" 'BEGIN {split(c, a, " "); split(n, b, " "); print a[1] / b[1]}' >>"$tmp/ratios"
done
figure http.coroutine_reply_vs_notfound "$(median <"$tmp/ratios")" ">=" 0.85
stop_pid "$gw_pid"

# Keeps 1,000 requests to $1 in flight for $2 seconds; sets block_pid once they are all sent
# and have had a second to reach their continuations.
start_waiting() {
  : >"$tmp/block.out"
  taskset -c "$client_cores" "$tool" block "$gw_port" 1000 "$2" "$1" >"$tmp/block.out" &
  block_pid=$!
  pids+=("$block_pid")
  for _ in $(seq 200); do grep -q ready "$tmp/block.out" 2>/dev/null && break; sleep 0.05; done
  grep -q ready "$tmp/block.out" || { echo "web_http: waiting client did not get ready" >&2; exit 1; }
  sleep 1
}

# ---- resident memory per suspended request ----
# A fresh server each round, so that no round finds the memory of the one before.
: >"$tmp/kib"
for _ in $(seq 3); do
  start_gateway
  "$tool" idle "$gw_port" 100 </dev/null >/dev/null  # warm loops
  taskset -c "$client_cores" "$tool" block "$gw_port" 20 3 /suspend >/dev/null  # warm timers and stacks
  sleep 0.3
  rss_before=$(awk '/^VmRSS:/ {print $2}' "/proc/$gw_pid/status")
  start_waiting /suspend 2
  rss_after=$(awk '/^VmRSS:/ {print $2}' "/proc/$gw_pid/status")
  wait "$block_pid" || { echo "web_http: waiting client failed" >&2; exit 1; }
  echo "web_http: RSS ${rss_before} KiB idle, ${rss_after} KiB with 1000 suspended requests" >&2
  awk -v a="$rss_after" -v b="$rss_before" 'BEGIN {print (a - b) / 1000}' >>"$tmp/kib"
  stop_pid "$gw_pid"
done
figure http.suspended_request_kib "$(median <"$tmp/kib")" "<=" 64

# ---- GET / while 1,000 requests wait: suspended on a timer, or blocked in RunBlocking ----
loaded_ratio() {  # $1: the path the 1,000 requests wait on; prints the median of loaded / unloaded
  # Each round pairs an unloaded run with a loaded one, in alternating order.
  : >"$tmp/ratios"
  local free loaded
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
      free=$(run_wrk "$gw_port")
      start_waiting "$1" $((duration + 4))
      loaded=$(run_wrk "$gw_port")
      wait "$block_pid" || { echo "web_http: waiting client failed" >&2; exit 1; }
    else
      start_waiting "$1" $((duration + 4))
      loaded=$(run_wrk "$gw_port")
      wait "$block_pid" || { echo "web_http: waiting client failed" >&2; exit 1; }
      free=$(run_wrk "$gw_port")
    fi
    echo "web_http: round $round: GET / ${free%% *} rps unloaded, ${loaded%% *} rps with 1000 requests waiting on $1" >&2
    awk -v l="$loaded" -v f="$free" 'BEGIN {split(l, a, " "); split(f, b, " "); print a[1] / b[1]}' >>"$tmp/ratios"
  done
  median <"$tmp/ratios"
}
start_gateway
taskset -c "$client_cores" wrk -t"$wrk_threads" -c64 -d1s "http://127.0.0.1:$gw_port/" >/dev/null
figure http.notfound_under_suspended_requests "$(loaded_ratio /suspend)" ">=" 0.8
figure http.notfound_under_blocked_servlets "$(loaded_ratio /block)" ">=" 0.8
stop_pid "$gw_pid"
