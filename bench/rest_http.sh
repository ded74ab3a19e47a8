#!/usr/bin/env bash
# REST servlet figure, measured on one server on loopback:
#   rest.get_vs_notfound  GET /webapp/account/email_confirm?token=... that reaches a mapped method
#                         writing the seven-byte body "confirm" (routing, the mapping, the query
#                         parameter, Invoke), against GET /nowhere, the routing's 404 of an unknown
#                         context path, on the same server (bench_rest serve): rps over rps. The
#                         process logger is at error level, so neither side writes a log line
#                         (the 404's warning would otherwise slow only the reference).
# Cores, wrk settings and rounds as in web_http.sh (see bench/lib/http.sh); the figure is the
# median over the rounds of the ratio within each round. Both replies are checked first.
# Usage: bench/rest_http.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/lib/http.sh
source "$here/lib/http.sh"
build=${1:?usage: rest_http.sh BUILD_DIR}
tool=$build/bench/bench_rest
[ -x "$tool" ] || { echo "rest_http: $tool is missing" >&2; exit 1; }
http_init rest_http

cat >"$http_tmp/logging.json" <<EOF
{"level": "error", "encoding": "json", "outputPaths": ["$http_tmp/rest.log"], "errorOutputPaths": ["stderr"]}
EOF
port=$(http_freeport)
taskset -c "$server_cores" "$tool" serve "127.0.0.1:$port" "$http_tmp/logging.json" 2>"$http_tmp/rest.err" &
http_pids+=("$!")
http_await_port "$port"

# wrk asks for http://127.0.0.1:PORT/ with the "port" it is given, so a path given after the
# port ends in that slash: the query's last parameter is there to take it.
get="$port/webapp/account/email_confirm?token=kelpwave-token&end="
notfound="$port/nowhere?end="
check() {
  local got
  got=$(curl -sS -o - -w ' %{http_code}' "http://127.0.0.1:$1/")
  [ "$got" = "$2" ] || { echo "rest_http: http://127.0.0.1:$1/ answered '$got', not '$2'" >&2; exit 1; }
}
check "$get" "confirm 200"
check "$notfound" "Not Found 404"

http_rounds get "$get" "$notfound"
echo "rest_http: $server_n server core(s): mapped GET $(http_median <"$http_tmp/get.a") rps" \
  "p99 $(http_median 2 <"$http_tmp/get.a")us; 404 $(http_median <"$http_tmp/get.b") rps" \
  "p99 $(http_median 2 <"$http_tmp/get.b")us (medians of $rounds rounds)" >&2
http_figure rest.get_vs_notfound "$(http_median <"$http_tmp/get.ratios")" ">=" 0.8
