#!/usr/bin/env bash
# Figures of the member endpoints through the gateway executable, in front of an API server in
# a process of its own (bench_service api, on the client cores):
#   signin.vs_rsa_sign                 POST /webapp/account/signin (the API server answers at
#                                      once): rps over the RSA-2048 PKCS #1 v1.5 SHA-512
#                                      signatures per second that OpenSSL makes with as many
#                                      threads as the gateway has cores, on those cores
#   signin.inflight64_vs_rsa_sign      the same sign-ins through a gateway whose line takes 64
#                                      calls to the API server side by side (maxInFlight 64),
#                                      over the same signing rate
#   signin.bare_grpc_inflight64_vs_rsa_sign  no goal: a bare grpc++ client (bench_service
#                                      client) keeping 64 sign-in calls in flight and signing
#                                      each answer in grpc's callback, on the gateway's cores,
#                                      over the same signing rate: the figure above without
#                                      HTTP, the line or coroutines, so its ceiling
#   upstream.signin_5ms_inflight64_vs_1  sign-in rps with an API server that answers after
#                                      5 ms: a gateway with maxInFlight 64 over one with 1 (one
#                                      call at a time), on the same cores, in alternating runs
#   signin_cookie.vs_exec              POST /webapp/account/signin_cookie with a valid token: rps
#                                      over the bare Exec calls per second that 64 threads make
#                                      to the same API server from the gateway's cores
#   webapp.email_confirm_vs_nginx      GET /webapp/account/email_confirm?token=t through the
#                                      whole gateway (CORS, routing, the REST servlet, the member
#                                      service), logger at warn: rps over nginx answering the same
#                                      status, headers and body from its configuration
#   webapp.email_confirm_info_log_vs_nginx  the same with the gateway's logger at info into a file
#                                      (its CORS decisions, two lines per request) and nginx
#                                      writing its access log, both buffered; no goal
#   http.preflight_under_slow_upstream preflight rps of a gateway while 1,000 sign-ups wait on
#                                      an API server that takes 2 s per call, over the preflight
#                                      rps of a second gateway beside it that waits for nothing
# Cores, wrk settings and rounds as in bench/lib/http.sh; the references run in the same rounds,
# alternating with the gateway's runs, and a figure is the median of the round ratios.
# Usage: bench/service_http.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/lib/http.sh
source "$here/lib/http.sh"
build=${1:?usage: service_http.sh BUILD_DIR}
tool=$build/bench/bench_service
web_tool=$build/bench/bench_web
for t in "$tool" "$web_tool"; do [ -x "$t" ] || { echo "service_http: $t is missing" >&2; exit 1; }; done
http_init service_http
http_expect_2xx=1

member='{"email":"ann.member@example.com","id":7,"name":"Ann Member"}'
# Starts an API server on the client cores answering every call after DELAY_MS; sets api_addr.
start_api() {
  local delay=$1 file=$http_tmp/api-$1.port
  rm -f "$file"
  taskset -c "$client_cores" "$tool" api "$file" "$delay" "$member" &
  http_pids+=("$!")
  local _
  for _ in $(seq 200); do [ -s "$file" ] && break; sleep 0.05; done
  [ -s "$file" ] || { echo "service_http: the API server did not start" >&2; exit 1; }
  api_addr=127.0.0.1:$(cat "$file")
}
# ADDRESS [MEMBERS]: the external section for an API server at ADDRESS, MEMBERS added to its grpc
# settings (', "maxInFlight": 64').
external() { echo "\"external\": {\"grpc\": {\"network\": \"tcp\", \"address\": \"$1\"${2:-}}}"; }

wrk_post() {  # PATH BODY -> a wrk script posting the form BODY to PATH
  cat <<LUA
wrk.method = "POST"
wrk.path = "$1"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "$2"
LUA
}

# Rounds of the gateway's wrk run against a reference command that prints a rate; writes
# $http_tmp/NAME.a ("RPS P99"), NAME.b (rates) and NAME.ratios.
rounds_against() {
  local name=$1 script=$2
  shift 2
  taskset -c "$client_cores" wrk -t"$wrk_threads" -c64 -d1s -s "$script" "http://127.0.0.1:$gw_port/" >/dev/null
  : >"$http_tmp/$name.a" && : >"$http_tmp/$name.b" && : >"$http_tmp/$name.ratios"
  local round ra rb
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
      ra=$(http_run_wrk "$gw_port" -s "$script"); rb=$("$@")
    else
      rb=$("$@"); ra=$(http_run_wrk "$gw_port" -s "$script")
    fi
    echo "$ra" >>"$http_tmp/$name.a"
    echo "$rb" >>"$http_tmp/$name.b"
    awk -v a="$ra" -v b="$rb" 'BEGIN {split(a, x, " "); print x[1] / b}' >>"$http_tmp/$name.ratios"
  done
}

# ---- sign-in and token sign-in against an API server that answers at once ----
start_api 0
fast_api=$api_addr
http_start_gateway "$build" warn "$(external "$fast_api")"
reply=$(curl -sS -X POST --data 'signinID=ann.member@example.com&signinPW=pw' \
  "http://127.0.0.1:$gw_port/webapp/account/signin")
token=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["authToken"])' "$reply") ||
  { echo "service_http: sign-in failed: $reply" >&2; exit 1; }
[ "$(curl -sS -X POST --data "authToken=$token" "http://127.0.0.1:$gw_port/webapp/account/signin_cookie")" = "$member" ] ||
  { echo "service_http: token sign-in failed" >&2; exit 1; }

wrk_post /webapp/account/signin 'signinID=ann.member%40example.com&signinPW=pw' >"$http_tmp/signin.lua"
wrk_post /webapp/account/signin_cookie "authToken=$token" >"$http_tmp/cookie.lua"
rounds_against signin "$http_tmp/signin.lua" taskset -c "$server_cores" "$tool" sign "$duration" "$server_n"
rounds_against cookie "$http_tmp/cookie.lua" \
  taskset -c "$server_cores" "$tool" exec "$fast_api" "$duration" 64 2>/dev/null
http_stop "$gw_pid"
http_start_gateway "$build" warn "$(external "$fast_api" ', "maxInFlight": 64')"
rounds_against signin64 "$http_tmp/signin.lua" taskset -c "$server_cores" "$tool" sign "$duration" "$server_n"
http_stop "$gw_pid"
: >"$http_tmp/bare64.ratios"
bare_run() { bare=$(taskset -c "$server_cores" "$tool" client "$fast_api" "$duration" 64); }
sign_run() { signing=$(taskset -c "$server_cores" "$tool" sign "$duration" "$server_n"); }
for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then bare_run; sign_run; else sign_run; bare_run; fi
  awk -v a="$bare" -v b="$signing" 'BEGIN {print a / b}' >>"$http_tmp/bare64.ratios"
done
echo "service_http: signin with maxInFlight 64 $(http_median <"$http_tmp/signin64.a") rps" \
  "p99 $(http_median 2 <"$http_tmp/signin64.a")us, RS512 signing $(http_median <"$http_tmp/signin64.b")/s" \
  "(medians of $rounds rounds)" >&2
echo "service_http: $server_n server core(s); signin $(http_median <"$http_tmp/signin.a") rps" \
  "p99 $(http_median 2 <"$http_tmp/signin.a")us, RS512 signing $(http_median <"$http_tmp/signin.b")/s;" \
  "signin_cookie $(http_median <"$http_tmp/cookie.a") rps p99 $(http_median 2 <"$http_tmp/cookie.a")us," \
  "bare Exec $(http_median <"$http_tmp/cookie.b")/s (medians of $rounds rounds)" >&2

# ---- sign-ins behind an API server with real latency: 64 calls side by side against one ----
start_api 5
http_start_gateway "$build" warn "$(external "$api_addr" ', "maxInFlight": 64')"
wide_pid=$gw_pid wide_port=$gw_port
http_start_gateway "$build" warn "$(external "$api_addr" ', "maxInFlight": 1')"
http_rounds signin5ms "$wide_port" "$gw_port" -s "$http_tmp/signin.lua"
http_stop "$wide_pid"
http_stop "$gw_pid"
echo "service_http: signin behind a 5 ms API server: maxInFlight 64 $(http_median <"$http_tmp/signin5ms.a") rps" \
  "p99 $(http_median 2 <"$http_tmp/signin5ms.a")us, maxInFlight 1 $(http_median <"$http_tmp/signin5ms.b") rps" \
  "p99 $(http_median 2 <"$http_tmp/signin5ms.b")us (medians of $rounds rounds)" >&2

# ---- e-mail confirmation against nginx ----
confirm=/webapp/account/email_confirm?token=t
# The status line, the lines that both answers must share, and the body.
confirm_reply() {
  curl -sS -i "http://127.0.0.1:$1$confirm" | tr -d '\r' |
    grep -i -v -e '^server:' -e '^date:' -e '^connection:' | sort
}
cat >"$http_tmp/confirm.lua" <<LUA
wrk.path = "$confirm"
LUA
nginx_confirm='location = /webapp/account/email_confirm {
      add_header Vary Origin;
      add_header Set-Cookie cookie-name=cookie-value;
      return 200 "DDDDDDD";
    }'
for level in warn info; do
  if [ "$level" = warn ]; then
    http_start_nginx "$nginx_confirm"
  else
    http_start_nginx "$nginx_confirm" "access_log $http_tmp/nginx/access.log combined buffer=64k flush=1s;"
  fi
  http_start_gateway "$build" "$level"
  if [ "$(confirm_reply "$gw_port")" != "$(confirm_reply "$ng_port")" ]; then
    echo "service_http: the gateway and nginx answer $confirm differently:" >&2
    diff <(confirm_reply "$gw_port") <(confirm_reply "$ng_port") >&2 || true
    exit 1
  fi
  http_rounds "confirm-$level" "$gw_port" "$ng_port" -s "$http_tmp/confirm.lua"
  http_stop "$gw_pid"
  http_stop "$ng_pid"
  echo "service_http: email_confirm, logger at $level: gateway $(http_median <"$http_tmp/confirm-$level.a") rps" \
    "p99 $(http_median 2 <"$http_tmp/confirm-$level.a")us; nginx $(http_median <"$http_tmp/confirm-$level.b") rps" \
    "p99 $(http_median 2 <"$http_tmp/confirm-$level.b")us (medians of $rounds rounds)" >&2
done

# ---- preflights while 1,000 sign-ups wait on a slow API server ----
start_api 2000
http_start_gateway "$build" warn "$(external "$api_addr")"
loaded_pid=$gw_pid loaded_port=$gw_port
http_start_gateway "$build" warn "$(external "$api_addr")"
free_port=$gw_port
hold=$((rounds * 2 * (duration + 1) + 15))
: >"$http_tmp/block.out"
taskset -c "$client_cores" "$web_tool" block "$loaded_port" 1000 "$hold" /webapp/account/signup 'member=m&pw=p' \
  >"$http_tmp/block.out" &
block_pid=$!
http_pids+=("$block_pid")
for _ in $(seq 200); do grep -q ready "$http_tmp/block.out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$http_tmp/block.out" || { echo "service_http: the sign-ups were not sent" >&2; exit 1; }
sleep 1  # every sign-up has reached the API server's line
cat >"$http_tmp/preflight.lua" <<LUA
wrk.method = "OPTIONS"
wrk.path = "/webapp/account/signup"
wrk.headers["Origin"] = "https://app.kelpwave.example"
wrk.headers["Access-Control-Request-Method"] = "POST"
wrk.headers["Access-Control-Request-Headers"] = "content-type"
LUA
http_rounds preflight "$loaded_port" "$free_port" -s "$http_tmp/preflight.lua"
kill "$block_pid" 2>/dev/null || true
echo "service_http: preflights $(http_median <"$http_tmp/preflight.a") rps p99 $(http_median 2 <"$http_tmp/preflight.a")us" \
  "with 1000 waiting sign-ups, $(http_median <"$http_tmp/preflight.b") rps p99" \
  "$(http_median 2 <"$http_tmp/preflight.b")us without (medians of $rounds rounds)" >&2
http_stop "$loaded_pid"
http_stop "$gw_pid"

http_figure signin.vs_rsa_sign "$(http_median <"$http_tmp/signin.ratios")" ">=" 0.85
http_figure signin.inflight64_vs_rsa_sign "$(http_median <"$http_tmp/signin64.ratios")" ">=" 0.85
http_figure signin.bare_grpc_inflight64_vs_rsa_sign "$(http_median <"$http_tmp/bare64.ratios")"
http_figure upstream.signin_5ms_inflight64_vs_1 "$(http_median <"$http_tmp/signin5ms.ratios")" ">=" 30
http_figure signin_cookie.vs_exec "$(http_median <"$http_tmp/cookie.ratios")" ">=" 0.8
http_figure webapp.email_confirm_vs_nginx "$(http_median <"$http_tmp/confirm-warn.ratios")" ">=" 0.8
http_figure webapp.email_confirm_info_log_vs_nginx "$(http_median <"$http_tmp/confirm-info.ratios")"
http_figure http.preflight_under_slow_upstream "$(http_median <"$http_tmp/preflight.ratios")" ">=" 0.8
