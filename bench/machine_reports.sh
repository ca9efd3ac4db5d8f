#!/usr/bin/env bash
# POST / Machine reports with 16 card slots from 64 keep-alive wrk connections, against the
# Redis limit for the same command mix (per report: HGET + HSET of each of the 16 cards, then
# HGET + HSET of the machine record), measured by redis-benchmark from 64 clients in the same
# run. Prints reports/s, the limit and their ratio. DURATION (default 10s) and WRK_THREADS (4)
# may be set; BUILD names an already built Release tree to use as it is.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${DURATION:-10s}
threads=${WRK_THREADS:-4}
connections=64
build=${BUILD:-build-bench}
[[ -n ${BUILD:-} ]] || scripts/build "$build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF >/dev/null

STATE=$(mktemp -d /tmp/corvane-reports-bench.XXXXXX)
source tests/servers/common.sh
service=
cleanup() {
  [[ -n $service ]] && kill "$service" 2>/dev/null || true
  wait 2>/dev/null || true
  bash tests/servers/redis.server stop "$STATE" || true
  rm -rf "$STATE"
}
trap cleanup EXIT
eval "$(bash tests/servers/redis.server start "$STATE")"

port=$(free_port)
CVN_HTTP_PORT=$port CVN_REDIS_URI=$CORVANE_TEST_REDIS_URI CVN_REDIS_DB=bench CVN_TAMBERL_REDIS_DB=bench-none \
  CVN_AUTH_SECRET=bench-secret CVN_AUTH_USERNAME=bench CVN_AUTH_PASSWORD=bench-password \
  "$build/corvane" >"$STATE/service.log" 2>&1 &
service=$!
wait_for 10 curl -sf -o /dev/null -X OPTIONS "http://127.0.0.1:$port/"
token=$(curl -sf -H 'content-type: application/json' -d '{"username":"bench","password":"bench-password"}' \
  "http://127.0.0.1:$port/auth" | sed 's/.*"token":"\([^"]*\)".*/\1/')

TOKEN=$token wrk -t"$threads" -c"$connections" -d"$duration" -s bench/machine_reports.lua \
  "http://127.0.0.1:$port/" >"$STATE/wrk.txt"
reports=$(awk '/^Requests\/sec:/ {print $2}' "$STATE/wrk.txt")
grep -E 'Non-2xx|Socket errors' "$STATE/wrk.txt" || true
echo "machines stored: $(redis-cli -p "$CORVANE_TEST_REDIS_PORT" HLEN bench:machine)," \
  "cards stored: $(redis-cli -p "$CORVANE_TEST_REDIS_PORT" HLEN bench:card)"

# The stored texts as the service wrote them, so each command carries the same bytes.
card=$(redis-cli -p "$CORVANE_TEST_REDIS_PORT" HGET bench:card 100000)
machine=$(redis-cli -p "$CORVANE_TEST_REDIS_PORT" HGET bench:machine bench-0)
rps() {
  redis-benchmark -p "$CORVANE_TEST_REDIS_PORT" -c "$connections" -n 200000 -q "$@" |
    tr '\r' '\n' | awk '/requests per second/ {for (i = 1; i < NF; i++) if ($(i + 1) == "requests") v = $i} END {print v}'
}
hget_card=$(rps HGET bench:card 100000)
hset_card=$(rps HSET bench:card 100000 "$card")
hget_machine=$(rps HGET bench:machine bench-0)
hset_machine=$(rps HSET bench:machine bench-0 "$machine")
echo "redis-benchmark (64 clients): HGET card $hget_card/s, HSET card $hset_card/s," \
  "HGET machine $hget_machine/s, HSET machine $hset_machine/s"
awk -v r="$reports" -v a="$hget_card" -v b="$hset_card" -v c="$hget_machine" -v d="$hset_machine" 'BEGIN {
  limit = 1 / (16 / a + 16 / b + 1 / c + 1 / d)
  printf "POST / Machine reports: %.0f/s; Redis limit for the mix: %.0f reports/s; ratio %.2f\n", r, limit, r / limit
}'
