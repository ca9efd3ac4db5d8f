#!/usr/bin/env bash
# GET /statistics/onlines over 10,000 users, 10,000 bindings, 10,000 positions, 100 areas and
# 100 fences from wrk (identity, 16 keep-alive connections); as its limit the same five reads
# (3 HGETALL, 2 GET) through our client from 16 tasks, and the counting alone (bench_statistics).
# DURATION (default 10s), WRK_THREADS (4) and BUILD (build-bench) may be set.
set -euo pipefail
cd "$(dirname "$0")/.."

connections=16

source bench/common.sh
bench_build bench_statistics
bench_state statistics
bench_start_servers redis

# The stores as the service and the position program leave them: every user bound to a card,
# half of the cards reported within the last hour.
python3 - <<'PY' | redis-cli -p "$CORVANE_TEST_REDIS_PORT" --pipe >/dev/null
import json, sys, time
def command(*args):
    out = ["*%d\r\n" % len(args)]
    for a in args:
        b = a.encode()
        out.append("$%d\r\n" % len(b))
        out.append(a + "\r\n")
    sys.stdout.write("".join(out))
now = int(time.time() * 1000)
users, bindings, positions = [], [], []
for i in range(10000):
    uid = "65a1b2c3d4e5f6a7b8c9%04d" % i
    users += [uid, json.dumps({"group": "g%d" % (i % 20), "name": "User %d" % i, "card": "%d" % (100000 + i),
        "photo1": "/upload/%s/photo1.jpg" % uid, "photo2": "", "photo3": "", "cron": None,
        "timestamp": now, "sha256": "%064x" % i, "extra": None}, separators=(",", ":"))]
    bindings += [uid, str(100000 + i)]
    positions += [str(100000 + i), json.dumps({"battery": i % 100, "area": i % 100, "fence": (i * 7) % 100,
        "ts": now - (i % 2) * 7200000, "longitude": 120.1 + i / 1e5, "latitude": 30.2, "height": 3.5,
        "sos": 0}, separators=(",", ":"))]
command("HSET", "bench-stats:user", *users)
command("HSET", "bench-stats:binding", *bindings)
command("HSET", "bench-stats-tamberl:position_data", *positions)
for name in ("areas", "fences"):
    command("SET", "bench-stats-tamberl:" + name, json.dumps([{"id": i, "name": "%s %d" % (name, i),
        "points": [[120.1, 30.2], [120.2, 30.3]]} for i in range(100)], separators=(",", ":")))
PY

bench_start_service CVN_REDIS_DB=bench-stats CVN_TAMBERL_REDIS_DB=bench-stats-tamberl
bench_token
url="http://127.0.0.1:$port/statistics/onlines?lifetime_s=3600"
curl -sf -H "authorization: Bearer $token" "$url" | python3 -c \
  'import json, sys; s = json.load(sys.stdin); print("reply: total %d, online %d, %d areas, %d fences" % (s["total"], s["online"], len(s["areas"]), len(s["fences"])))'

rps=$(wrk -t"$threads" -c"$connections" -d"$duration" -H "authorization: Bearer $token" \
  -H 'accept-encoding: identity' "$url" | awk '/Requests\/sec/ {print $2}')
echo "GET /statistics/onlines: $rps requests/s"

CORVANE_TEST_REDIS_URI=$CORVANE_TEST_REDIS_URI "$build/bench/bench_statistics" --benchmark_counters_tabular=true \
  | tee "$STATE/bench.txt"
reads=$(awk '/^FiveReadsThroughOurClient/ {for (i = 1; i <= NF; i++) if ($i ~ /\/s$/) {v = $i; sub(/\/s$/, "", v)}} END {print v}' "$STATE/bench.txt")
awk -v a="$rps" -v r="$reads" 'BEGIN { if (r != "") printf "GET /statistics/onlines / the same reads: %.2f\n", a / (r ~ /k$/ ? r * 1000 : r) }'
