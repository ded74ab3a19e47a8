#!/usr/bin/env bash
# The cost of the operators' side on the hot path:
#   http.notfound_route_metrics_vs_none  GET / -> 404 "Not Found": rps of the gateway executable
#                                   with an admin server (so metrics on every reply, by servlet and
#                                   route, and the build information) over the rps of the same
#                                   executable without one, side by side in one run; both with the
#                                   process logger at error, so that neither writes a log line per
#                                   request and the figure shows what the metrics cost
# Cores and wrk settings as in bench/lib/http.sh, 21 rounds unless WEB_BENCH_ROUNDS says
# otherwise; the two gateways run in alternating order, and the figure is the median of the round
# ratios (OPS_BENCH_RATIOS=1 prints them). The metrics gateway's count of 404s is
# read from its admin server afterwards, to show that it did count them.
# Usage: bench/ops_http.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/lib/http.sh
source "$here/lib/http.sh"
build=${1:?usage: ops_http.sh BUILD_DIR}
http_init ops_http
# The difference sought is a few per cent, below the noise of single runs on a shared machine:
# more rounds than the other figures take by default.
rounds=${WEB_BENCH_ROUNDS:-21}

admin_port=$(http_freeport)
http_start_gateway "$build" error "\"admin\": {\"network\": \"tcp\", \"address\": \"127.0.0.1:$admin_port\"}"
metrics_pid=$gw_pid metrics_port=$gw_port
http_start_gateway "$build" error
plain_pid=$gw_pid plain_port=$gw_port
http_await_port "$admin_port"
for port in "$metrics_port" "$plain_port"; do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")" = 404 ] ||
    { echo "ops_http: GET / on port $port is not a 404" >&2; exit 1; }
done

http_rounds notfound "$metrics_port" "$plain_port"
scrape=$(curl -sS "http://127.0.0.1:$admin_port/metrics")
counted=$(awk '/^kelpwave_http_requests_total\{.*route="none".*servlet="none".*status="4xx"/ {n += $2} END {printf "%d", n}' <<<"$scrape")
[ "$counted" -gt 0 ] || { echo "ops_http: the metrics counted no 404" >&2; exit 1; }
grep -q '^kelpwave_build_info{version=' <<<"$scrape" || { echo "ops_http: no kelpwave_build_info" >&2; exit 1; }
http_stop "$metrics_pid"
http_stop "$plain_pid"
echo "ops_http: $server_n server core(s); 404s with metrics $(http_median <"$http_tmp/notfound.a") rps" \
  "p99 $(http_median 2 <"$http_tmp/notfound.a")us, without $(http_median <"$http_tmp/notfound.b") rps" \
  "p99 $(http_median 2 <"$http_tmp/notfound.b")us (medians of $rounds rounds); $counted 404s counted" >&2

[ -n "${OPS_BENCH_RATIOS:-}" ] && cat "$http_tmp/notfound.ratios" >&2
http_figure http.notfound_route_metrics_vs_none "$(http_median <"$http_tmp/notfound.ratios")" ">=" 0.95
