#!/usr/bin/env bash
# Fan-out of the machine event stream: STREAMS (default 10000) open GET /sse streams and
# PUSHES (default 100) commands per second for SECONDS (default 60), from the native load
# generator bench_sse_fanout. Prints the open time, events delivered per second against
# commands x streams, lost flow ids, the server's RSS per open stream, and the lag WARN lines.
set -euo pipefail
cd "$(dirname "$0")/.."

streams=${STREAMS:-10000}
pushes=${PUSHES:-100}
seconds=${SECONDS_RUN:-60}
build=${BUILD:-build-bench}

scripts/build "$build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF -DCORVANE_BENCH=ON >/dev/null
# Each stream is one socket on both sides.
ulimit -n "$(ulimit -Hn)"

STATE=$(mktemp -d /tmp/corvane-sse-bench.XXXXXX)
source tests/servers/common.sh
service=
cleanup() {
  [[ -n $service ]] && kill "$service" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$STATE"
}
trap cleanup EXIT

port=$(free_port)
# No Redis is needed: the streams and the command routes never reach the store.
CVN_HTTP_PORT=$port CVN_REDIS_URI=redis://127.0.0.1:1 CVN_LOG=warn NO_COLOR=1 \
  CVN_AUTH_SECRET=bench-secret CVN_AUTH_USERNAME=bench CVN_AUTH_PASSWORD=bench-password \
  "$build/corvane" >"$STATE/service.log" 2>&1 &
service=$!
wait_for 10 curl -sf -o /dev/null -X OPTIONS "http://127.0.0.1:$port/"
token=$(curl -sf -H 'content-type: application/json' -d '{"username":"bench","password":"bench-password"}' \
  "http://127.0.0.1:$port/auth" | sed 's/.*"token":"\([^"]*\)".*/\1/')

"$build/bench/bench_sse_fanout" "$port" "$token" "$service" "$streams" "$pushes" "$seconds"
echo "lag WARN lines: $(grep -c 'SSE stream lagged' "$STATE/service.log" || true)"
