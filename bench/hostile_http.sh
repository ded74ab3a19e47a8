#!/usr/bin/env bash
# What hostile clients cost the gateway executable, at its default bounds (no limits section):
#   http.notfound_under_slow_clients  GET / -> 404: rps of a gateway while 2,000 connections
#                                     trickle request heads a byte a second (bench_web trickle,
#                                     reopening those the gateway closes) over the rps of one
#                                     beside it without them, same cores, logger at warn
#   memory.partial_bodies_vs_budget   the growth of the resident size of a gateway while 3,000
#                                     connections each hold a partial body of 1,000,000 of its
#                                     1,048,576 declared bytes, over the default body budget
#                                     (64 MiB) plus the growth of a gateway beside it holding
#                                     3,000 idle keep-alive connections
# Cores, wrk settings and rounds as in bench/lib/http.sh; the rps figure is the median of the
# round ratios, the memory figure one measurement (the sizes do not depend on timing).
# Usage: bench/hostile_http.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/lib/http.sh
source "$here/lib/http.sh"
build=${1:?usage: hostile_http.sh BUILD_DIR}
http_init hostile_http
tool=$build/bench/bench_web
[ -x "$tool" ] || { echo "hostile_http: $tool is missing" >&2; exit 1; }
# 3,000 connections on each side, and the gateways' own descriptors.
[ "$(ulimit -n)" -ge 8192 ] || { echo "hostile_http: needs 8192 descriptors, has $(ulimit -n)" >&2; exit 1; }

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# Runs bench_web with ARGS on the client cores, its standard input a fifo held open by this
# shell, and waits for its "ready". Sets tool_pid; closing fd 7 ends it.
start_tool() {
  local fifo=$http_tmp/fifo.$RANDOM
  mkfifo "$fifo"
  taskset -c "$client_cores" "$tool" "$@" <"$fifo" >"$http_tmp/tool.out" 2>>"$http_tmp/tool.err" &
  tool_pid=$!
  http_pids+=("$tool_pid")
  exec 7>"$fifo"
  local _
  for _ in $(seq 600); do
    grep -q ready "$http_tmp/tool.out" 2>/dev/null && return 0
    kill -0 "$tool_pid" 2>/dev/null || { echo "hostile_http: bench_web $1 failed" >&2; cat "$http_tmp/tool.err" >&2; exit 1; }
    sleep 0.1
  done
  echo "hostile_http: bench_web $1 never got ready" >&2
  exit 1
}
stop_tool() {
  exec 7>&-
  http_stop "$tool_pid"
}

# ---- slow clients ----
http_start_gateway "$build" warn
slow_pid=$gw_pid slow_port=$gw_port
http_start_gateway "$build" warn
calm_pid=$gw_pid calm_port=$gw_port
# Long enough for every round and the warm-up; the trickle ends with the script at the latest.
trickle_seconds=$(( (2 * rounds + 4) * (duration + 2) + 30 ))
taskset -c "$client_cores" "$tool" trickle "$slow_port" 2000 "$trickle_seconds" >"$http_tmp/trickle.out" \
  2>"$http_tmp/trickle.err" &
trickle_pid=$!
http_pids+=("$trickle_pid")
for _ in $(seq 600); do grep -q ready "$http_tmp/trickle.out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$http_tmp/trickle.out" || { echo "hostile_http: the trickle never got ready" >&2; exit 1; }
[ "$(curl -sS -o /dev/null -w '%{http_code}' "http://127.0.0.1:$slow_port/")" = 404 ] ||
  { echo "hostile_http: GET / is not answered 404 beside the trickle" >&2; exit 1; }
http_rounds notfound "$slow_port" "$calm_port"
http_stop "$trickle_pid"
http_stop "$slow_pid"
http_stop "$calm_pid"
echo "hostile_http: $server_n server core(s); 404 beside 2,000 slow clients $(http_median <"$http_tmp/notfound.a") rps," \
  "without $(http_median <"$http_tmp/notfound.b") rps (medians of $rounds rounds)" >&2

# ---- partial bodies ----
budget_kib=$((64 * 1024))
http_start_gateway "$build" warn
idle_pid=$gw_pid idle_port=$gw_port
http_start_gateway "$build" warn
held_pid=$gw_pid held_port=$gw_port
sleep 0.5
idle_before=$(rss_kib "$idle_pid")
held_before=$(rss_kib "$held_pid")
start_tool idle "$idle_port" 3000
sleep 1
idle_growth=$(( $(rss_kib "$idle_pid") - idle_before ))
stop_tool
start_tool partial "$held_port" 3000 1000000 1048576
# What the gateway reads of the bodies it admitted may still be on its way.
sleep 2
held_growth=$(( $(rss_kib "$held_pid") - held_before ))
stop_tool
echo "hostile_http: 3,000 idle connections grew the resident size by ${idle_growth} KiB, 3,000 partial bodies" \
  "by ${held_growth} KiB against a body budget of ${budget_kib} KiB; $(cat "$http_tmp/tool.err" | tail -1)" >&2
http_stop "$idle_pid"
http_stop "$held_pid"

http_figure http.notfound_under_slow_clients "$(http_median <"$http_tmp/notfound.ratios")" ">=" 0.8
http_figure memory.partial_bodies_vs_budget \
  "$(awk -v h="$held_growth" -v b="$budget_kib" -v i="$idle_growth" 'BEGIN {print h / (b + i)}')" "<=" 1.1
