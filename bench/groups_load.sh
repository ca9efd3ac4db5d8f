#!/usr/bin/env bash
# GET /groups (one Redis GET per request) from wrk on 64 keep-alive connections, against
# redis-benchmark -t get -c 64 --threads 4 on the same Redis in the same run; prints both
# rates and their ratio. DURATION (default 10s) and BUILD (default build-bench) may be set.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD:-build-bench}
[[ -n ${BUILD:-} ]] || scripts/build "$build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF >/dev/null

STATE=$(mktemp -d /tmp/corvane-groups-bench.XXXXXX)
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
curl -sf -o /dev/null "http://127.0.0.1:$port/groups"

ours=$(wrk -t4 -c64 -d"${DURATION:-10s}" "http://127.0.0.1:$port/groups" | awk '/^Requests\/sec:/ {print $2}')
theirs=$(redis-benchmark -p "$CORVANE_TEST_REDIS_PORT" -t get -c 64 --threads 4 -n 400000 -q |
  tr '\r' '\n' | awk '/requests per second/ {for (i = 1; i < NF; i++) if ($(i + 1) == "requests") v = $i} END {print v}')
printf 'GET /groups: %s requests/s, redis-benchmark GET: %s requests/s, ratio %.2f\n' "$ours" "$theirs" \
  "$(awk -v a="$ours" -v b="$theirs" 'BEGIN {print a / b}')"
