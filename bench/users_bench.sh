#!/usr/bin/env bash
# GET /users over 10,000 stored users (briefs, and detail with bindings; identity and gzip) from
# wrk with 16 keep-alive connections, against the HGETALL of the same hash through our client;
# POST /users with three 100 KiB Base64 photos, against three 100 KiB PUTs straight to the
# test store (bench_users). DURATION (default 10s) and WRK_THREADS (4) may be set.
set -euo pipefail
cd "$(dirname "$0")/.."

connections=16
source bench/common.sh
bench_build bench_users
bench_state users
bench_start_servers redis s3
export CVN_S3_URI="$CORVANE_TEST_S3_URL/?bucket=users-bench"
bench_start_service
bench_token

# Ten thousand users as the service stores them (every tenth a tombstone), half of them bound.
python3 - "$STATE" <<'PY'
import json, sys
out = open(sys.argv[1] + "/seed.redis", "w")
def cmd(*args):
    out.write("*%d\r\n" % len(args) + "".join("$%d\r\n%s\r\n" % (len(a.encode()), a) for a in args))
for i in range(10000):
    uid = "%024x" % (0x65a0000000000000000000 + i)
    if i % 10 == 9:
        user = {"group": "", "name": "", "card": "", "photo1": "", "photo2": "", "photo3": "", "cron": "",
                "timestamp": 1700000000000 + i, "sha256": "", "extra": {}}
    else:
        user = {"group": "group-%d" % (i % 20), "name": "User %d" % i, "card": "card-%d" % i,
                "photo1": "/upload/%s/photo1.jpg" % uid, "photo2": "", "photo3": "", "cron": "0 8-18 * * 1-5",
                "timestamp": 1700000000000 + i, "sha256": "%064x" % (i * 7919), "extra": {"note": "user %d" % i}}
    cmd("HSET", "bench:user", uid, json.dumps(user, separators=(",", ":"), ensure_ascii=False))
    if i % 2 == 0:
        cmd("HSET", "bench:binding", uid, str(200000 + i))
PY
redis-cli -p "$CORVANE_TEST_REDIS_PORT" --pipe <"$STATE/seed.redis" >/dev/null
echo "users stored: $(redis-cli -p "$CORVANE_TEST_REDIS_PORT" HLEN bench:user)"

run_wrk() {
  local label=$1 target=$2
  shift 2
  local size rps
  size=$(curl -sf -H "authorization: Bearer $token" "$@" "http://127.0.0.1:$port$target" | wc -c)
  rps=$(wrk -t"$threads" -c"$connections" -d"$duration" -H "authorization: Bearer $token" "$@" \
    "http://127.0.0.1:$port$target" | awk '/Requests\/sec/ {print $2}')
  awk -v l="$label" -v r="$rps" -v s="$size" \
    'BEGIN { printf "%-44s %9.1f requests/s %8.1f MB/s (%d bytes)\n", l, r, r * s / 1e6, s }' >&2
  echo "$rps"
}
brief=$(run_wrk "GET /users identity" /users -H 'accept-encoding: identity')
brief_gzip=$(run_wrk "GET /users gzip" /users -H 'accept-encoding: gzip')
detail=$(run_wrk "GET /users?detail=true&binding=true identity" '/users?detail=true&binding=true' \
  -H 'accept-encoding: identity')
detail_gzip=$(run_wrk "GET /users?detail=true&binding=true gzip" '/users?detail=true&binding=true' \
  -H 'accept-encoding: gzip')

# POST /users with three photos of 100 KiB each, sent as Base64.
python3 - "$STATE" <<'PY'
import base64, json, os, sys
photo = base64.b64encode(os.urandom(100 * 1024)).decode()
body = json.dumps({"group": "g", "name": "Bench", "card": "c", "photo1": photo, "photo2": photo, "photo3": photo,
                   "cron": "", "extra": None})
open(sys.argv[1] + "/post.lua", "w").write(
    'wrk.method = "POST"\nwrk.headers["content-type"] = "application/json"\nwrk.body = [[%s]]\n' % body)
PY
posts=$(wrk -t"$threads" -c"$connections" -d"$duration" -s "$STATE/post.lua" -H "authorization: Bearer $token" \
  "http://127.0.0.1:$port/users" | awk '/Requests\/sec/ {print $2}')
echo "POST /users, three 100 KiB photos: $posts users/s" >&2

# The two baselines: items_per_second is HGETALLs, and users' worth of three PUTs, per second.
"$build/bench/bench_users" --benchmark_counters_tabular=true
