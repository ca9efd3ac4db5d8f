#!/usr/bin/env bash
# GET /groups (one Redis GET per request) from wrk on 64 keep-alive connections, against
# redis-benchmark -t get -c 64 --threads 4 on the same Redis in the same run; prints both
# rates and their ratio. DURATION (default 10s) and BUILD (default build-bench) may be set.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/common.sh
bench_build

bench_state groups
bench_start_servers redis

bench_start_service
curl -sf -o /dev/null "http://127.0.0.1:$port/groups"

ours=$(wrk -t4 -c64 -d"${DURATION:-10s}" "http://127.0.0.1:$port/groups" | awk '/^Requests\/sec:/ {print $2}')
theirs=$(redis-benchmark -p "$CORVANE_TEST_REDIS_PORT" -t get -c 64 --threads 4 -n 400000 -q |
  tr '\r' '\n' | awk '/requests per second/ {for (i = 1; i < NF; i++) if ($(i + 1) == "requests") v = $i} END {print v}')
printf 'GET /groups: %s requests/s, redis-benchmark GET: %s requests/s, ratio %.2f\n' "$ours" "$theirs" \
  "$(awk -v a="$ours" -v b="$theirs" 'BEGIN {print a / b}')"
