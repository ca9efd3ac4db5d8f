#!/usr/bin/env bash
# A save through a slow link to the photo store: one POST /users whose photo1 is an address
# of an 8 MiB file (python3 -m http.server on loopback), with the S3 store behind a proxy that
# passes at most RATE bytes a second each way (default 204800, 200 KiB/s: some 41 s for the
# photo's upload). Prints the answer's status and the time it took, and the service's log lines
# about a failure. BUILD (default build-bench) names the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/common.sh
bench_build

rate=${RATE:-204800}
size=$((8 * 1024 * 1024))

bench_state slow-store
bench_start_servers redis s3

helpers=()
stop_helpers() {
  local pid
  for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
  bench_cleanup
}
trap stop_helpers EXIT

# The link: one budget of RATE bytes a second for each direction, shared by every connection,
# so the pool's connections cannot add up to a faster link.
proxy_port=$(free_port)
store_port=${CORVANE_TEST_S3_ENDPOINT##*:}
python3 bench/photo_clients.py throttle "$proxy_port" "$store_port" "$rate" shared >"$STATE/proxy.log" 2>&1 &
helpers+=($!)
wait_for 30 curl -s -o /dev/null "http://127.0.0.1:$proxy_port/"

mkdir -p "$STATE/photos"
head -c "$size" /dev/urandom >"$STATE/photos/photo.jpg"
photo_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$STATE/photos" "$photo_port" >"$STATE/photos.log" 2>&1 &
helpers+=($!)
wait_for 30 curl -sf -o /dev/null "http://127.0.0.1:$photo_port/photo.jpg"

bench_start_service NO_COLOR=1 CVN_S3_URI="${CORVANE_TEST_S3_URL/:$store_port/:$proxy_port}/?bucket=bench-photos"
bench_token
printf '{"group":"g","name":"Bench","card":"c","photo1":"http://127.0.0.1:%s/photo.jpg","photo2":"","photo3":"","cron":"","extra":null}' \
  "$photo_port" >"$STATE/user.json"

echo "POST /users with an 8 MiB photo address, the store behind a link of $rate bytes/s each way"
read -r status seconds < <(curl -s -o "$STATE/answer.json" -w '%{http_code} %{time_total}\n' --max-time 300 \
  -H "authorization: Bearer $token" -H 'content-type: application/json' --data-binary @"$STATE/user.json" \
  "http://127.0.0.1:$port/users")
printf 'status %s after %.1f s\n' "$status" "$seconds"
if [[ $status != 200 ]]; then
  grep -iE 'silent|timed out|fail|error' "$STATE/service.log" | tail -n 5 || true
fi
