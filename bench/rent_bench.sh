#!/usr/bin/env bash
# POST /rent from wrk over 64 keep-alive connections, every request for a user and a card of
# its own, with ClickHouse configured (so each check that binds also inserts its history
# row); then, as its limit, the same store round trips straight from our clients from 64
# threads (bench_rent). DURATION (default 10s) and WRK_THREADS (4) may be set; BUILD names the
# build tree (default build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."

connections=64
per_thread=${USERS_PER_THREAD:-100000}

source bench/common.sh
bench_build bench_rent
bench_state rent
bench_start_servers redis clickhouse
authority=${CORVANE_TEST_CLICKHOUSE_URL#http://}
clickhouse_uri="http://$CORVANE_TEST_CLICKHOUSE_USER:$CORVANE_TEST_CLICKHOUSE_PASSWORD@$authority/bench"

# The users u<thread * 10^7 + n>, n from 1, that the wrk threads ask for.
python3 - "$threads" "$per_thread" >"$STATE/users.resp" <<'PY'
import sys
threads, per_thread = int(sys.argv[1]), int(sys.argv[2])
user = '{"group":null,"name":"Bench","card":"","photo1":"","photo2":"","photo3":"","cron":null,"timestamp":1,"sha256":"ab","extra":null}'
out = sys.stdout
for t in range(threads):
    for n in range(1, per_thread + 1):
        field = "u%d" % (t * 10**7 + n)
        parts = ["HSET", "bench:user", field, user]
        out.write("*%d\r\n" % len(parts) + "".join("$%d\r\n%s\r\n" % (len(p.encode()), p) for p in parts))
PY
redis-cli -p "$CORVANE_TEST_REDIS_PORT" --pipe <"$STATE/users.resp" >/dev/null

bench_start_service CVN_CLICKHOUSE_URI="$clickhouse_uri"
bench_token

cat >"$STATE/rent.lua" <<LUA
local threads = {}
function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end
function init(args)
  n = 0
  headers = {["authorization"] = "Bearer $token", ["content-type"] = "application/json"}
end
function request()
  n = n + 1
  local i = id * 10000000 + n
  local body = string.format(
    '{"flow_id":%d,"data":{"serial":"M%d","slot":{"index":1,"serial":"%d","battery":50},"user":{"id":"u%d","score":90}}}',
    i, id, 5000000000 + i, i)
  return wrk.format("POST", "/rent", headers, body)
end
LUA

wrk -t"$threads" -c"$connections" -d"$duration" -s "$STATE/rent.lua" "http://127.0.0.1:$port/rent" | tee "$STATE/wrk.txt"
rps=$(awk '/Requests\/sec/ {print $2}' "$STATE/wrk.txt")
requests=$(awk '/requests in/ {print $1}' "$STATE/wrk.txt")
bound=$(redis-cli -p "$CORVANE_TEST_REDIS_PORT" HLEN bench:binding)
rows=$(curl -sf -H "X-ClickHouse-User: $CORVANE_TEST_CLICKHOUSE_USER" -H "X-ClickHouse-Key: $CORVANE_TEST_CLICKHOUSE_PASSWORD" \
  --data-binary "SELECT count() FROM bench.card_binding_records" "$CORVANE_TEST_CLICKHOUSE_URL/")
echo "POST /rent: $rps checks/s; $requests requests, $bound cards bound, $rows history rows"
if [[ $bound -ne $requests ]]; then echo "warning: not every request bound a card (users ran out?)" >&2; fi

bench_stop_service
CORVANE_TEST_REDIS_URI=$CORVANE_TEST_REDIS_URI BENCH_CLICKHOUSE_URI=$clickhouse_uri \
  "$build/bench/bench_rent" --benchmark_counters_tabular=true | tee "$STATE/limit.txt"
