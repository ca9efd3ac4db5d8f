#!/usr/bin/env bash
# GET /cards over 10,000 (CARDS) stored cards from wrk (identity and gzip, 16 keep-alive connections);
# as its limit the same HGETALL sent straight to Redis, by redis-benchmark and by our client
# from 16 tasks (bench_cards); and one pass of the card-status copy task over 10,000 positions.
# DURATION (default 10s) and WRK_THREADS (4) may be set.
set -euo pipefail
cd "$(dirname "$0")/.."

connections=16
source bench/common.sh
bench_build bench_cards
bench_state cards
bench_start_servers redis
bench_start_service
bench_token
# CARDS (default ten thousand) cards as an operator would create them, in PUTs of ten thousand
# (a body stays below the 2 MiB limit).
cards=${CARDS:-10000}
bench_cards_json "$cards"
for ((from = 0; from < cards; from += 10000)); do
  python3 -c "import json; c = json.load(open('$STATE/cards.json')); print(json.dumps(c[$from:$from + 10000]))" \
    >"$STATE/part.json"
  curl -sf -o /dev/null -X PUT -H "authorization: Bearer $token" -H 'content-type: application/json' \
    --data-binary @"$STATE/part.json" "http://127.0.0.1:$port/cards"
done
count=$(redis-cli -p "$CORVANE_TEST_REDIS_PORT" HLEN bench:card)
size=$(curl -sf -H "authorization: Bearer $token" "http://127.0.0.1:$port/cards" | wc -c)
echo "cards stored: $count, GET /cards body: $size bytes"

run_wrk() {
  local label=$1
  shift
  local rps
  rps=$(wrk -t"$threads" -c"$connections" -d"$duration" -H "authorization: Bearer $token" "$@" \
    "http://127.0.0.1:$port/cards" | awk '/Requests\/sec/ {print $2}')
  echo "GET /cards ($label): $rps requests/s" >&2
  echo "$rps"
}
identity=$(run_wrk identity -H 'accept-encoding: identity')
gzip=$(run_wrk gzip -H 'accept-encoding: gzip')
direct=$(redis-benchmark -p "$CORVANE_TEST_REDIS_PORT" -c "$connections" -n 2000 -q HGETALL bench:card |
  tr '\r' '\n' | awk '/requests per second/ {for (i = 1; i < NF; i++) if ($(i + 1) == "requests") v = $i} END {print v}')
echo "HGETALL bench:card straight to Redis: $direct requests/s"
awk -v a="$identity" -v g="$gzip" -v d="$direct" \
  'BEGIN { printf "identity / direct HGETALL: %.2f, gzip / identity: %.2f\n", a / d, g / a }'

"$build/bench/bench_cards" --benchmark_counters_tabular=true
