#!/usr/bin/env bash
# The cost of keeping the abuse limits' buckets in Redis, through the gateway executable:
#   limits.redis_signin_vs_local  POST /webapp/account/signin (the API server answers at once):
#                                 rps of a gateway with limits.store "redis" over the rps of one
#                                 with the same limits in its own table ("local"), both on the
#                                 same cores, beside each other in the same run, logger at warn;
#                                 the limits are set so high that nothing is refused, so that
#                                 every request makes its call to Redis and goes on
# The API server (bench_service api) and redis-server run on the client cores. Cores, wrk
# settings and rounds as in bench/lib/http.sh; the two gateways' runs alternate and the figure is
# the median of the round ratios.
# Usage: bench/limits_store_http.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/lib/http.sh
source "$here/lib/http.sh"
build=${1:?usage: limits_store_http.sh BUILD_DIR}
tool=$build/bench/bench_service
[ -x "$tool" ] || { echo "limits_store_http: $tool is missing" >&2; exit 1; }
command -v redis-server >/dev/null || { echo "limits_store_http: redis-server is missing" >&2; exit 1; }
http_init limits_store_http
http_expect_2xx=1

member='{"email":"ann.member@example.com","id":7,"name":"Ann Member"}'
port_file=$http_tmp/api.port
taskset -c "$client_cores" "$tool" api "$port_file" 0 "$member" &
http_pids+=("$!")
for _ in $(seq 200); do [ -s "$port_file" ] && break; sleep 0.05; done
[ -s "$port_file" ] || { echo "limits_store_http: the API server did not start" >&2; exit 1; }
api_addr=127.0.0.1:$(cat "$port_file")

redis_port=$(http_freeport)
mkdir -p "$http_tmp/redis"
taskset -c "$client_cores" redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no \
  --dir "$http_tmp/redis" --logfile "$http_tmp/redis/redis.log" &
http_pids+=("$!")
http_await_port "$redis_port"
redis_cli() { redis-cli -p "$redis_port" "$@"; }

# A token a microsecond and a burst of a billion: no sign-in of the run is refused.
config() {
  echo "\"external\": {\"grpc\": {\"network\": \"tcp\", \"address\": \"$api_addr\"},
    \"redis\": {\"network\": \"tcp\", \"address\": \"127.0.0.1:$redis_port\"}},
  \"limits\": {\"signin\": {\"rate\": 1000000, \"burst\": 1000000000}, \"store\": \"$1\"}"
}
http_start_gateway "$build" warn "$(config redis)"
redis_pid=$gw_pid redis_gw=$gw_port
http_start_gateway "$build" warn "$(config local)"
local_pid=$gw_pid local_gw=$gw_port

signin() {
  curl -sS -o /dev/null -w '%{http_code}' -X POST --data 'signinID=ann.member%40example.com&signinPW=pw' \
    "http://127.0.0.1:$1/webapp/account/signin"
}
# The script calls Redis has run (a bucket's key lives only a microsecond here).
script_calls() { redis_cli info commandstats | awk -F'[=,:]' '/^cmdstat_evalsha:/ {n = $3} END {print n + 0}'; }
[ "$(signin "$local_gw")" = 200 ] || { echo "limits_store_http: sign-in fails with the local store" >&2; exit 1; }
[ "$(script_calls)" = 0 ] || { echo "limits_store_http: the local store calls Redis" >&2; exit 1; }
[ "$(signin "$redis_gw")" = 200 ] || { echo "limits_store_http: sign-in fails with the Redis store" >&2; exit 1; }
[ "$(script_calls)" = 1 ] || { echo "limits_store_http: the Redis store does not call Redis" >&2; exit 1; }

cat >"$http_tmp/signin.lua" <<LUA
wrk.method = "POST"
wrk.path = "/webapp/account/signin"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "signinID=ann.member%40example.com&signinPW=pw"
LUA
calls_before=$(script_calls)
http_rounds signin "$redis_gw" "$local_gw" -s "$http_tmp/signin.lua"
calls_after=$(script_calls)
http_stop "$redis_pid"
http_stop "$local_pid"
# A run in which the store failed measured requests that went on without it.
if grep -q 'the Redis store' "$http_tmp/gw-conf/gateway.log" 2>/dev/null; then
  echo "limits_store_http: the Redis store failed during the run:" >&2
  grep 'the Redis store' "$http_tmp/gw-conf/gateway.log" | head -3 >&2
  exit 1
fi
echo "limits_store_http: $server_n server core(s); signin with the Redis store $(http_median <"$http_tmp/signin.a") rps" \
  "p99 $(http_median 2 <"$http_tmp/signin.a")us, with the local one $(http_median <"$http_tmp/signin.b") rps" \
  "p99 $(http_median 2 <"$http_tmp/signin.b")us (medians of $rounds rounds); $((calls_after - calls_before))" \
  "script calls in Redis" >&2

http_figure limits.redis_signin_vs_local "$(http_median <"$http_tmp/signin.ratios")" ">=" 0.9
