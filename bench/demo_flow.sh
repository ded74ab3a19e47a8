#!/usr/bin/env bash
# The demo's figure, measured with the browser test of the demo page (tests/browser/demo_test.js):
#   demo.browser_flow_s  seconds headless chromium takes for the whole flow on the demo page, from
#                        opening it to the last check (screenshots left out): sign-up, sign-in,
#                        token sign-in, forgot password, the mail's link, reset, sign-in with the
#                        new password and the old one refused, e-mail confirmation (five
#                        Argon2id hashes at kelpwave-devapi among them),
#                        through the gateway and kelpwave-devapi of BUILD_DIR; the median of
#                        DEMO_BENCH_ROUNDS rounds (default 5) in one browser, the programs started
#                        once. No goal: it is reported. Not pinned to cores: a browser and two
#                        servers run as they would for a user. The gateway runs with
#                        bench/demo_config.json: the example configuration with abuse limits
#                        that the rounds do not spend (each round signs up and asks for a reset
#                        mail from the same client, which the example's limits allow 3 times).
# Without chromium or playwright-core the line says why it was skipped.
# Usage: bench/demo_flow.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: demo_flow.sh BUILD_DIR}
rounds=${DEMO_BENCH_ROUNDS:-5}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

status=0
node "$root/tests/browser/demo_test.js" --gateway "$build/kelpwave-gateway" --devapi "$build/kelpwave-devapi" \
  --source "$root" --artifacts "$tmp/artifacts" --rounds "$rounds" --config "$root/bench/demo_config.json" \
  >"$tmp/out" 2>&1 || status=$?
if [ "$status" = 77 ]; then
  echo "demo.browser_flow_s: skipped, $(sed -n 's/^SKIPPED: //p' "$tmp/out") (no goal)"
  exit 0
fi
if [ "$status" != 0 ]; then
  echo "demo_flow: the browser flow failed:" >&2
  cat "$tmp/out" >&2
  exit 1
fi
median=$(sed -n 's/^demo_test: flow [0-9]* took \([0-9.]*\) s$/\1/p' "$tmp/out" | sort -n |
  awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
echo "demo.browser_flow_s: $median (no goal)"
