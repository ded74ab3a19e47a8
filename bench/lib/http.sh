# shellcheck shell=bash
# Shared parts of the HTTP figure scripts (sourced, not run): the CPUs, the gateway executable
# and nginx started on loopback, wrk runs, alternating rounds and medians.
#
#   source "$(dirname "$0")/lib/http.sh"
#   http_init my_script            # CPUs, scratch directory, clean-up at exit
#   http_start_gateway "$build" warn '"cors": {...}'   # sets gw_pid, gw_port
#   http_start_nginx 'location / { return 404; }'       # sets ng_pid, ng_port
#   http_rounds pre "$gw_port" "$ng_port" -s "$http_tmp/script.lua"
#   http_figure name "$(http_median <"$http_tmp/pre.ratios")" ">=" 1.0
#
# Both servers get the same cores (taskset) and as many threads/workers as cores; wrk runs on
# the other cores with 64 connections. WEB_BENCH_SECONDS and WEB_BENCH_ROUNDS set the length of
# each run (default 3 s) and the number of rounds (default 7).

# Sets http_name, server_n, wrk_threads, server_cores, client_cores, duration, rounds and
# http_tmp (removed at exit, with every process started here stopped).
http_init() {
  http_name=$1
  command -v wrk >/dev/null || { echo "$http_name: wrk is missing" >&2; exit 1; }
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  [ -x "$nginx_bin" ] || { echo "$http_name: nginx is missing" >&2; exit 1; }
  ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

  # The CPUs this script may use, in order (a container may allow only some).
  local cpus=() part c
  for part in $(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status | tr ',' ' '); do
    if [[ $part == *-* ]]; then
      for ((c = ${part%-*}; c <= ${part#*-}; c++)); do cpus+=("$c"); done
    else
      cpus+=("$part")
    fi
  done
  [ ${#cpus[@]} -ge 2 ] || { echo "$http_name: needs at least 2 CPUs" >&2; exit 1; }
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

  http_tmp=$(mktemp -d)
  http_pids=()
  trap http_cleanup EXIT
}

http_cleanup() {
  local pid
  for pid in "${http_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${http_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$http_tmp"
}

http_stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# A TCP port on 127.0.0.1 that was free a moment ago.
http_freeport() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
http_port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
http_await_port() {
  local _
  for _ in $(seq 200); do http_port_open "$1" && return 0; sleep 0.05; done
  echo "$http_name: nothing listens on port $1" >&2
  exit 1
}

# The gateway executable of BUILD_DIR with development keys made here, its process logger at
# LEVEL writing JSON entries to $http_tmp/gw-conf/gateway.log; EXTRA, when given, is added to
# config.json's top level ('"cors": {...}'). Sets gw_pid, gw_port.
http_start_gateway() {
  local build=$1 level=$2 extra=${3:-}
  [ -x "$build/kelpwave-gateway" ] || { echo "$http_name: $build/kelpwave-gateway is missing" >&2; exit 1; }
  local conf=$http_tmp/gw-conf
  mkdir -p "$conf"
  if [ ! -s "$conf/kelpWave-public.pem" ]; then
    openssl genrsa -out "$conf/kelpWave-private.key" 2048 2>/dev/null
    openssl rsa -in "$conf/kelpWave-private.key" -pubout -out "$conf/kelpWave-public.pem" 2>/dev/null
  fi
  gw_port=$(http_freeport)
  cat >"$conf/config.json" <<EOF
{"serverHandler": {"network": "tcp", "address": "127.0.0.1:$gw_port", "name": "kelpwave-gateway",
  "readTimeout": 30000000000, "writeTimeout": 30000000000}${extra:+,
 $extra}}
EOF
  cat >"$conf/logging.json" <<EOF
{"level": "$level", "encoding": "json",
 "encoderConfig": {"messageKey": "msg", "levelKey": "level", "timeKey": "ts", "callerKey": "caller",
                   "timeEncoder": "iso8601", "callerEncoder": "short"},
 "outputPaths": ["$conf/gateway.log"], "errorOutputPaths": ["stderr"]}
EOF
  taskset -c "$server_cores" "$build/kelpwave-gateway" -config-dir "$conf" -log-config "$conf/logging.json" &
  gw_pid=$!
  http_pids+=("$gw_pid")
  http_await_port "$gw_port"
}

# nginx with one server block on a free port whose body is SERVER (locations and the like);
# HTTP, when given, is added at the http level (an access_log line, say; without one nginx
# writes no access log). Sets ng_pid, ng_port.
http_start_nginx() {
  local server=$1 http=${2:-access_log off;}
  ng_port=$(http_freeport)
  local dir=$http_tmp/nginx
  mkdir -p "$dir"
  local user_line=""
  [ "$(id -u)" -eq 0 ] && user_line="user $(id -un);"
  cat >"$dir/nginx.conf" <<EOF
$user_line
daemon off;
master_process on;
worker_processes $server_n;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 20000; }
http {
  $http
  keepalive_requests 100000000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  default_type "text/plain; charset=utf-8";
  server {
    listen 127.0.0.1:$ng_port;
    $server
  }
}
EOF
  taskset -c "$server_cores" "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  ng_pid=$!
  http_pids+=("$ng_pid")
  http_await_port "$ng_port"
}

# One wrk run against PORT on the client cores (further arguments go to wrk, a -s script for
# instance); prints "RPS P99_MICROSECONDS". With http_expect_2xx=1 a run that saw any other
# status fails the script.
http_run_wrk() {
  local port=$1
  shift
  local out
  out=$(taskset -c "$client_cores" wrk -t"$wrk_threads" -c64 -d"${duration}s" --latency "$@" "http://127.0.0.1:$port/")
  if [ "${http_expect_2xx:-0}" = 1 ] && grep -q "Non-2xx" <<<"$out"; then
    echo "$http_name: wrk against port $port saw failures:" >&2
    echo "$out" >&2
    exit 1
  fi
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/, "", v); print v} else if (v ~ /ms$/) {sub(/ms$/, "", v); print v*1000} else if (v ~ /s$/) {sub(/s$/, "", v); print v*1000000}}' <<<"$out")
  echo "$rps $p99"
}

# A warm-up second on each port, then `rounds` rounds that alternate which server goes first,
# each pairing one run of A with one of B. Writes $http_tmp/NAME.a and NAME.b ("RPS P99" per
# round) and NAME.ratios ("RPS_RATIO P99_RATIO", A over B, per round). Further arguments go to
# wrk.
http_rounds() {
  local name=$1 a=$2 b=$3
  shift 3
  taskset -c "$client_cores" wrk -t"$wrk_threads" -c64 -d1s "$@" "http://127.0.0.1:$a/" >/dev/null
  taskset -c "$client_cores" wrk -t"$wrk_threads" -c64 -d1s "$@" "http://127.0.0.1:$b/" >/dev/null
  : >"$http_tmp/$name.a" && : >"$http_tmp/$name.b" && : >"$http_tmp/$name.ratios"
  local round ra rb
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
      ra=$(http_run_wrk "$a" "$@"); rb=$(http_run_wrk "$b" "$@")
    else
      rb=$(http_run_wrk "$b" "$@"); ra=$(http_run_wrk "$a" "$@")
    fi
    echo "$ra" >>"$http_tmp/$name.a"
    echo "$rb" >>"$http_tmp/$name.b"
    awk -v a="$ra" -v b="$rb" 'BEGIN {split(a, x, " "); split(b, y, " "); print x[1] / y[1], x[2] / y[2]}' \
      >>"$http_tmp/$name.ratios"
  done
}

# The median of column COLUMN (default 1) of standard input.
http_median() {
  awk -v c="${1:-1}" '{print $c}' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

# One figure line: NAME: VALUE (goal OP TARGET), or (no goal) without OP and TARGET.
http_figure() {
  if [ $# -ge 4 ]; then
    awk -v n="$1" -v v="$2" -v op="$3" -v t="$4" 'BEGIN {printf "%s: %.2f (goal %s %s)\n", n, v, op, t}'
  else
    awk -v n="$1" -v v="$2" 'BEGIN {printf "%s: %.2f (no goal)\n", n, v}'
  fi
}
