#!/usr/bin/env bash
# The cost of the abuse limits on the paths they do not cover, through the gateway executable:
#   limits.notfound_with_limits_vs_none  GET / -> 404 "Not Found": rps of a gateway with the
#                                        example configuration's limits (and trusted proxies)
#                                        over the rps of one without a limits section, both
#                                        beside each other in the same run, logger at warn
# Cores, wrk settings and rounds as in bench/lib/http.sh; the two gateways' runs alternate and
# the figure is the median of the round ratios.
# Usage: bench/limits_http.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/lib/http.sh
source "$here/lib/http.sh"
build=${1:?usage: limits_http.sh BUILD_DIR}
http_init limits_http

limits='"limits": {"signin": {"rate": 0.2, "burst": 10}, "signup": {"rate": 0.02, "burst": 5},
  "forgotPassword": {"rate": 0.02, "burst": 3}, "trustedProxies": ["10.0.0.0/8", "192.0.2.7"],
  "maxClients": 16384}'
http_start_gateway "$build" warn "$limits"
limited_pid=$gw_pid limited_port=$gw_port
http_start_gateway "$build" warn
free_pid=$gw_pid free_port=$gw_port

# The limits are in force on the one and absent on the other.
post_signup() {
  curl -sS -o /dev/null -w '%{http_code}' -X POST --data 'member=m&pw=p' "http://127.0.0.1:$1/webapp/account/signup"
}
for _ in $(seq 5); do post_signup "$limited_port" >/dev/null; post_signup "$free_port" >/dev/null; done
[ "$(post_signup "$limited_port")" = 429 ] || { echo "limits_http: the limits are not in force" >&2; exit 1; }
[ "$(post_signup "$free_port")" = 500 ] || { echo "limits_http: the gateway without limits limits" >&2; exit 1; }
[ "$(curl -sS -o /dev/null -w '%{http_code}' "http://127.0.0.1:$limited_port/")" = 404 ] ||
  { echo "limits_http: GET / is not answered 404" >&2; exit 1; }

http_rounds notfound "$limited_port" "$free_port"
http_stop "$limited_pid"
http_stop "$free_pid"
echo "limits_http: $server_n server core(s); 404 with limits $(http_median <"$http_tmp/notfound.a") rps" \
  "p99 $(http_median 2 <"$http_tmp/notfound.a")us, without $(http_median <"$http_tmp/notfound.b") rps" \
  "p99 $(http_median 2 <"$http_tmp/notfound.b")us (medians of $rounds rounds)" >&2

http_figure limits.notfound_with_limits_vs_none "$(http_median <"$http_tmp/notfound.ratios")" ">=" 0.95
