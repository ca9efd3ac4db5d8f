#!/usr/bin/env bash
# Head-of-line blocking: while one GET /cards with accept-encoding br over 40,000 stored
# cards runs (seconds of compression on one worker), wrk sends small requests
# (POST /nowhere) on 64 other keep-alive connections; prints their p50 / p99 / max latency
# and the time of the br request. BUILD (default build-bench) names the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/common.sh
bench_build

bench_state hol
bench_start_servers redis

bench_start_service

bench_token
bench_cards_json 40000
for part in 0 1 2 3; do
  python3 -c "import json,sys; c=json.load(open('$STATE/cards.json')); print(json.dumps(c[$part*10000:($part+1)*10000]))" \
    >"$STATE/part.json"
  curl -sf -o /dev/null -X PUT -H "authorization: Bearer $token" -H 'content-type: application/json' \
    --data-binary @"$STATE/part.json" "http://127.0.0.1:$port/cards"
done
echo "cards stored: $(redis-cli -p "$CORVANE_TEST_REDIS_PORT" HLEN bench:card)"

start=$(date +%s.%N)
curl -sf -o /dev/null -H "authorization: Bearer $token" -H 'accept-encoding: br' "http://127.0.0.1:$port/cards" &
slow=$!
sleep 0.3
wrk -t4 -c64 -d"${DURATION:-5s}" --latency -s /dev/stdin "http://127.0.0.1:$port/nowhere" >"$STATE/wrk.txt" <<'LUA'
wrk.method = "POST"
wrk.body = "{}"
LUA
wait "$slow"
end=$(date +%s.%N)
awk '/^    Latency/ {print "small requests: avg " $2 ", max " $4} / 50%/ {print "p50 " $2} / 99%/ {print "p99 " $2}
     /Requests\/sec/ {print "requests/s " $2}' "$STATE/wrk.txt"
awk -v a="$start" -v b="$end" 'BEGIN {printf "GET /cards (br) took %.1f s\n", b - a}'
