#!/usr/bin/env bash
# POST / Machine reports with 16 card slots from 64 keep-alive wrk connections, against the
# Redis limit for the same command mix (per report: HGET + HSET of each of the 16 cards, then
# HGET + HSET of the machine record), measured by redis-benchmark from 64 clients in the same
# run. Prints reports/s, the limit and their ratio. DURATION (default 10s) and WRK_THREADS (4)
# may be set; BUILD names an already built Release tree to use as it is.
set -euo pipefail
cd "$(dirname "$0")/.."

connections=64
source bench/common.sh
bench_build

bench_state reports
bench_start_servers redis

bench_start_service
bench_token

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
