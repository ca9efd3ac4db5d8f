#!/usr/bin/env bash
# Memory of photo work. SAVES (default 16) POST /users at once, each with three photo
# addresses of 16 MiB (the download limit) served by python3 -m http.server on loopback; then,
# in a fresh service process, READS (default 8) GET /users/:id at once of such users (their
# photos as Base64). Prints the service's peak RSS (VmHWM) during each burst and the p50 / p99
# / max of small requests (GET /groups on 4 keep-alive connections) meanwhile. BUILD (default
# build-bench) names the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/common.sh
bench_build

saves=${SAVES:-16}
reads=${READS:-8}

bench_state photo-budget
bench_start_servers redis s3

photos=
stop_photos() {
  [[ -n $photos ]] && kill "$photos" 2>/dev/null || true
  bench_cleanup
}
trap stop_photos EXIT

mkdir -p "$STATE/photos"
for n in 1 2 3; do head -c $((16 * 1024 * 1024)) /dev/urandom >"$STATE/photos/photo$n.jpg"; done
photo_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$STATE/photos" "$photo_port" >"$STATE/photos.log" 2>&1 &
photos=$!
wait_for 30 curl -sf -o /dev/null "http://127.0.0.1:$photo_port/photo1.jpg"

start_service() {
  bench_start_service CVN_S3_URI="$CORVANE_TEST_S3_URL/?bucket=bench-photos"
  bench_token
}
start_service
photo="http://127.0.0.1:$photo_port/photo"
printf '{"group":"g","name":"Bench","card":"c","photo1":"%s1.jpg","photo2":"%s2.jpg","photo3":"%s3.jpg","cron":"","extra":null}' \
  "$photo" "$photo" "$photo" >"$STATE/user.json"

rss() { awk -v key="$1:" '$1 == key {printf "%.0f MB", $2 / 1024}' "/proc/$service/status"; }

# The small requests: 4 keep-alive connections in a loop of GET /groups until the file
# $STATE/stop appears; prints their count and p50 / p99 / max.
probe() {
  python3 - "$port" "$STATE/stop" <<'PY'
import http.client, os, sys, threading, time
port, stop = int(sys.argv[1]), sys.argv[2]
samples = []
def run():
    conn = http.client.HTTPConnection("127.0.0.1", port)
    while not os.path.exists(stop):
        start = time.perf_counter()
        conn.request("GET", "/groups")
        conn.getresponse().read()
        samples.append(time.perf_counter() - start)
threads = [threading.Thread(target=run) for _ in range(4)]
for t in threads: t.start()
for t in threads: t.join()
samples.sort()
at = lambda q: samples[min(len(samples) - 1, int(q * len(samples)))] * 1000
print(f"{len(samples)} GET /groups meanwhile: p50 {at(0.5):.2f} ms, p99 {at(0.99):.2f} ms, max {samples[-1] * 1000:.2f} ms")
PY
}

# burst NAME COMMAND...: runs COMMAND (which prints one "status seconds" line per request)
# while the probe sends small requests; prints the peak RSS of the burst and the latencies.
burst() {
  local name=$1
  shift
  echo 5 >"/proc/$service/clear_refs"  # the peak RSS starts again from the current RSS
  local before
  before=$(rss VmRSS)
  rm -f "$STATE/stop"
  probe >"$STATE/probe.txt" &
  local load=$!
  sleep 1
  local start end
  start=$(date +%s.%N)
  "$@" >"$STATE/requests.txt"
  end=$(date +%s.%N)
  touch "$STATE/stop"
  wait "$load"
  printf '%s: RSS before %s, peak %s; %s in %.1f s (statuses:%s)\n' "$name" "$before" "$(rss VmHWM)" \
    "$(wc -l <"$STATE/requests.txt") requests" "$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')" \
    "$(awk '{print $1}' "$STATE/requests.txt" | sort | uniq -c | awk '{printf " %s x%s", $2, $1}')"
  echo "  $(cat "$STATE/probe.txt")"
}

# Each waits for its own requests only, not for the probe.
parallel_saves() {
  local i pids=()
  for ((i = 0; i < saves; i++)); do
    curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -H "authorization: Bearer $token" \
      -H 'content-type: application/json' --data-binary @"$STATE/user.json" "http://127.0.0.1:$port/users" &
    pids+=($!)
  done
  wait "${pids[@]}"
}

parallel_reads() {
  local ids i pids=()
  mapfile -t ids < <(redis-cli -p "$CORVANE_TEST_REDIS_PORT" HKEYS bench:user)
  for ((i = 0; i < reads; i++)); do
    curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -H "authorization: Bearer $token" \
      "http://127.0.0.1:$port/users/${ids[i % ${#ids[@]}]}" &
    pids+=($!)
  done
  wait "${pids[@]}"
}

burst "$saves POST /users with three 16 MiB photo addresses" parallel_saves
# A fresh process, so that what the saves left in the allocator does not hide the reads' peak.
bench_stop_service
start_service
burst "$reads GET /users/:id with three 16 MiB photos" parallel_reads
