#!/usr/bin/env bash
# GET /records in pages of 100 over 1,000,000 binding records from wrk (CONNECTIONS keep-alive
# connections, default 4), the first page and the last; as its limit the same two queries (the
# count and the page) sent straight to ClickHouse by wrk (bench/records_direct.lua).
# DURATION (default 20s), WRK_THREADS (2) and BUILD (build-bench) may be set.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${DURATION:-20s}
threads=${WRK_THREADS:-2}
connections=${CONNECTIONS:-4}
database=bench_records

source bench/common.sh
bench_build
bench_state records
bench_start_servers clickhouse
bench_start_service CVN_CLICKHOUSE_URI="$CORVANE_TEST_CLICKHOUSE_URL/$database"

# A million binding changes as machines and operators leave them, one a second.
curl -sf --data-binary @- "$CORVANE_TEST_CLICKHOUSE_URL/?database=$database" <<SQL
INSERT INTO card_binding_records
SELECT if(number % 2 = 0, 'Set', 'Del'), 100000 + number % 5000, concat('65a1b2c3d4e5f6a7b8c9', toString(number % 20000)),
       concat('User ', toString(number % 20000)), if(number % 3 = 0, 'User', 'Machine'),
       concat('m-', toString(number % 40)), 1700000000000 + number * 1000
FROM system.numbers LIMIT 1000000
SQL
echo "rows: $(curl -sf --data-binary 'select count() from card_binding_records' "$CORVANE_TEST_CLICKHOUSE_URL/?database=$database")"

bench_token
# A last page costs ClickHouse a sort of the whole table: wrk waits for it.
wrk_rps() { wrk -t"$threads" -c"$connections" -d"$duration" --timeout 60s "$@" | awk '/Requests\/sec/ {print $2}'; }
report() {
  local route direct
  route=$(wrk_rps -H "authorization: Bearer $token" "http://127.0.0.1:$port/records?page=$2&limit=100")
  direct=$(DATABASE=$database OFFSET=$((($2 - 1) * 100)) wrk_rps -s bench/records_direct.lua "$CORVANE_TEST_CLICKHOUSE_URL")
  awk -v label="$1" -v r="$route" -v d="$direct" 'BEGIN {
    printf "GET /records (%s page): %.2f requests/s; the same two queries straight to ClickHouse: %.2f pages/s; ratio %.2f\n",
      label, r, d / 2, r / (d / 2) }'
}
report first 1
report last 10000
