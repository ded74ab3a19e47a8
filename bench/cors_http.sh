#!/usr/bin/env bash
# CORS figures, measured side by side with nginx on loopback:
#   cors.preflight_vs_nginx           a preflight (OPTIONS with Origin, Access-Control-Request-
#                                     Method POST and Access-Control-Request-Headers content-type)
#                                     answered by the gateway executable under its default policy,
#                                     process logger at warn (nothing logged per request): rps
#                                     gateway / rps nginx, which answers the same request with the
#                                     same status and CORS headers from its configuration and
#                                     writes no access log
#   cors.preflight_info_log_vs_nginx  the same with the gateway's logger at info into a file (one
#                                     line per preflight, buffered); no goal: it shows what logging
#                                     every decision costs
# Cores, wrk settings and rounds as in web_http.sh (see bench/lib/http.sh); a figure is the
# median over the rounds of the ratio within each round. Both replies are compared first.
# Usage: bench/cors_http.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/lib/http.sh
source "$here/lib/http.sh"
build=${1:?usage: cors_http.sh BUILD_DIR}
http_init cors_http
http_expect_2xx=1

origin=https://app.kelpwave.example
cat >"$http_tmp/preflight.lua" <<LUA
wrk.method = "OPTIONS"
wrk.path = "/webapp/account/signin"
wrk.headers["Origin"] = "$origin"
wrk.headers["Access-Control-Request-Method"] = "POST"
wrk.headers["Access-Control-Request-Headers"] = "content-type"
LUA

# The status line and the CORS lines of the reply on PORT in order, then its length.
preflight_reply() {
  local reply
  reply=$(curl -sS -i -X OPTIONS -H "Origin: $origin" -H "Access-Control-Request-Method: POST" \
    -H "Access-Control-Request-Headers: content-type" "http://127.0.0.1:$1/webapp/account/signin" | tr -d '\r')
  grep -i -e '^HTTP/' -e '^vary:' -e '^access-control-' <<<"$reply"
  grep -i '^content-length:' <<<"$reply"
}
same_replies() {
  local gw ng
  gw=$(preflight_reply "$gw_port")
  ng=$(preflight_reply "$ng_port")
  if [ "$gw" != "$ng" ]; then
    echo "cors_http: the gateway and nginx answer the preflight differently:" >&2
    diff <(echo "$gw") <(echo "$ng") >&2 || true
    exit 1
  fi
}

# shellcheck disable=SC2016  # $http_origin is nginx's
http_start_nginx 'location / {
      add_header Vary Origin;
      add_header Vary Access-Control-Request-Method;
      add_header Vary Access-Control-Request-Headers;
      add_header Access-Control-Allow-Origin $http_origin;
      add_header Access-Control-Allow-Methods POST;
      add_header Access-Control-Allow-Headers Content-Type;
      add_header Access-Control-Allow-Credentials true;
      return 200 "";
    }'

for level in warn info; do
  http_start_gateway "$build" "$level"
  same_replies
  http_rounds "$level" "$gw_port" "$ng_port" -s "$http_tmp/preflight.lua"
  http_stop "$gw_pid"
  echo "cors_http: logger at $level, $server_n server core(s): gateway $(http_median <"$http_tmp/$level.a") rps" \
    "p99 $(http_median 2 <"$http_tmp/$level.a")us; nginx $(http_median <"$http_tmp/$level.b") rps" \
    "p99 $(http_median 2 <"$http_tmp/$level.b")us (medians of $rounds rounds)" >&2
done
lines=$(grep -c '"Handler: Preflight request"' "$http_tmp/gw-conf/gateway.log" || true)
echo "cors_http: the gateway at info logged $lines preflight lines" >&2

http_figure cors.preflight_vs_nginx "$(http_median <"$http_tmp/warn.ratios")" ">=" 1.0
http_figure cors.preflight_info_log_vs_nginx "$(http_median <"$http_tmp/info.ratios")"
