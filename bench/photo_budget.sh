#!/usr/bin/env bash
# Photo work beside peers that misbehave, with real servers. ITEMS (default all six) picks:
#   1  six clients ask for a user with three 16 MiB photos and read nothing: a 30 KB user's
#      detail and a save with a 30 KB photo meanwhile, the service's RSS, and how long after its
#      last accepted byte each stuck connection is closed
#   2  eight clients read a user with three 4 MiB photos at 1 MiB/s: every reply equal to a
#      fast read, a 30 KB user's detail meanwhile, the peak RSS
#   3  detail reads of a user with three 100 KB photos (wrk): 64 clients with the store next
#      door, 200 with each piece of the store's reply 20 ms late; BASELINE may name other build
#      trees (separated by spaces), measured the same way in the same run
#   4  a save whose photo address sends its head and then a byte every 10 s: when it is
#      answered, and a save with a 30 KB photo meanwhile
#   5  16 saves at once of three 16 MiB photos: the peak RSS
#   6  16 saves of three 16 MiB photos from addresses hold the budget while their uploads crawl
#      through a link of 200 KiB/s for each connection to the store; 5 s later a save of three
#      4 MiB photos from an address and one of a 30 KB photo in Base64 text: when each is
#      answered; BASELINE may name other build trees, measured the same way in the same run
# BUILD names the build tree (default build-bench, built here).
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/common.sh
bench_build

items=${ITEMS:-1 2 3 4 5 6}
baseline=${BASELINE:-}

bench_state photo-budget
bench_start_servers redis s3

helpers=()
stop_all() {
  for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
  bench_cleanup
}
trap stop_all EXIT

clients() { python3 bench/photo_clients.py "$@"; }

mkdir -p "$STATE/photos"
photo_file() { head -c "$2" /dev/urandom >"$STATE/photos/$1.jpg"; }
for n in 1 2 3; do
  photo_file "large$n" $((16 * 1024 * 1024))
  photo_file "mid$n" $((4 * 1024 * 1024))
  photo_file "hundred$n" $((100 * 1000))
done
photo_file small $((30 * 1000))
photo_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$STATE/photos" "$photo_port" >"$STATE/photos.log" 2>&1 &
helpers+=($!)
drip_port=$(free_port)
python3 bench/photo_clients.py drip "$drip_port" &
helpers+=($!)
delay_port=$(free_port)
store_port=${CORVANE_TEST_S3_ENDPOINT##*:}
python3 bench/photo_clients.py delay "$delay_port" "$store_port" 20 &
helpers+=($!)
throttle_port=$(free_port)
python3 bench/photo_clients.py throttle "$throttle_port" "$store_port" 204800 each &
helpers+=($!)
wait_for 30 curl -sf -o /dev/null "http://127.0.0.1:$photo_port/small.jpg"
photo() { echo "http://127.0.0.1:$photo_port/$1.jpg"; }

# start_service [BUILD [STORE_URL]]: a fresh service of that build, its photos in one bucket.
start_service() {
  local tree=${1:-$build} store=${2:-$CORVANE_TEST_S3_URL}
  [[ -z $service ]] || bench_stop_service
  build=$tree bench_start_service CVN_S3_URI="$store/?bucket=bench-photos"
  bench_token
}
own_build=$build

user_json() {
  printf '{"group":"g","name":"Bench","card":"c","photo1":"%s","photo2":"%s","photo3":"%s","cron":"","extra":null}' \
    "$1" "${2:-}" "${3:-}"
}
# put_user ID PHOTO...: saves the user; prints "status seconds".
put_user() {
  local id=$1
  shift
  clients time "$port" "$token" PUT "/users/$id" "$(user_json "$@")"
}
get_user() { clients time "$port" "$token" GET "/users/$1" "" "${2:-120}"; }

rss() { awk -v key="$1:" '$1 == key {printf "%.0f MB", $2 / 1024}' "/proc/$service/status"; }
peak_from_now() { echo 5 >"/proc/$service/clear_refs"; }

item1() {
  start_service
  put_user large "$(photo large1)" "$(photo large2)" "$(photo large3)" >/dev/null
  put_user small "$(photo small)" >/dev/null
  peak_from_now
  clients stuck "$port" "$token" 6 /users/large 130 >"$STATE/stuck.txt" &
  local stuck=$!
  sleep 3
  local detail save meanwhile
  meanwhile=$(rss VmRSS)
  detail=$(get_user small 30)
  save=$(clients time "$port" "$token" PUT /users/small2 "$(user_json "$(photo small)")" 30)
  echo "1. six clients stuck on a user with three 16 MiB photos"
  echo "   30 KB detail meanwhile: $detail (status seconds; none: no answer within 30 s)"
  echo "   30 KB save meanwhile:   $save"
  echo "   RSS 3 s in: $meanwhile, peak while stuck: $(rss VmHWM)"
  wait "$stuck"
  sort "$STATE/stuck.txt" | uniq -c | sed 's/^/   stuck connections: /'
}

item2() {
  start_service
  put_user mid "$(photo mid1)" "$(photo mid2)" "$(photo mid3)" >/dev/null
  put_user small "$(photo small)" >/dev/null
  local whole
  whole=$(clients fast "$port" "$token" /users/mid)
  peak_from_now
  clients slow "$port" "$token" 8 /users/mid $((1024 * 1024)) >"$STATE/slow.txt" &
  local readers=$!
  sleep 3
  local meanwhile
  meanwhile=$(get_user small)
  wait "$readers"
  echo "2. eight clients reading a user with three 4 MiB photos at 1 MiB/s"
  echo "   replies equal to a fast read: $(grep -cx "$whole" "$STATE/slow.txt") of $(wc -l <"$STATE/slow.txt")"
  echo "   30 KB detail meanwhile: $meanwhile (status seconds)"
  echo "   peak RSS: $(rss VmHWM)"
}

# throughput BUILD CLIENTS STORE_URL: replies/s of wrk on the detail of "hundred". Not in a
# subshell: the service it starts is stopped by the next start.
throughput() {
  start_service "$1" "$3"
  wrk -t4 -c"$2" -d15s --latency -H "authorization: Bearer $token" "http://127.0.0.1:$port/users/hundred" \
    >"$STATE/wrk.txt"
  awk '/Requests\/sec/ {rate = $2} /^ +50%/ {p50 = $2} /^ +99%/ {p99 = $2} /Non-2xx/ {bad = $NF}
       END {printf "%s replies/s, p50 %s, p99 %s%s\n", rate, p50, p99, bad ? ", non-2xx " bad : ""}' "$STATE/wrk.txt"
}

item3() {
  start_service
  put_user hundred "$(photo hundred1)" "$(photo hundred2)" "$(photo hundred3)" >/dev/null
  local near="$CORVANE_TEST_S3_URL"
  local far="${CORVANE_TEST_S3_URL%:*}:$delay_port"
  echo "3. detail reads of a user with three 100 KB photos"
  local trees=("$own_build")
  read -r -a others <<<"$baseline"
  trees+=("${others[@]}")
  for tree in "${trees[@]}"; do
    throughput "$tree" 64 "$near" >"$STATE/near.txt"
    throughput "$tree" 200 "$far" >"$STATE/far.txt"
    echo "   $tree, 64 clients, store next door: $(cat "$STATE/near.txt")"
    echo "   $tree, 200 clients, store 20 ms away: $(cat "$STATE/far.txt")"
  done
}

item4() {
  start_service
  put_user drip "http://127.0.0.1:$drip_port/photo.jpg" >"$STATE/drip.txt" &
  local dripping=$!
  sleep 2
  local meanwhile
  meanwhile=$(put_user other "$(photo small)")
  wait "$dripping"
  echo "4. a photo address that drips a byte every 10 s"
  echo "   its save answered: $(cat "$STATE/drip.txt") (status seconds)"
  echo "   a 30 KB save meanwhile: $meanwhile"
}

item5() {
  start_service
  peak_from_now
  local i pids=()
  for ((i = 0; i < 16; i++)); do
    put_user "large-$i" "$(photo large1)" "$(photo large2)" "$(photo large3)" >"$STATE/save-$i.txt" &
    pids+=($!)
  done
  wait "${pids[@]}"
  echo "5. 16 saves at once of three 16 MiB photos"
  echo "   statuses: $(cat "$STATE"/save-*.txt | awk '{print $1}' | sort | uniq -c | tr -s ' ' | tr '\n' ' ')"
  echo "   slowest: $(cat "$STATE"/save-*.txt | awk '{print $2}' | sort -n | tail -1) s, peak RSS: $(rss VmHWM)"
}

item6() {
  local small_text trees=("$own_build") tree i
  small_text=$(base64 -w0 "$STATE/photos/small.jpg")
  read -r -a others <<<"$baseline"
  trees+=("${others[@]}")
  echo "6. 16 saves of three 16 MiB photos hold the budget, the store 200 KiB/s away for each connection"
  for tree in "${trees[@]}"; do
    start_service "$tree" "${CORVANE_TEST_S3_URL%:*}:$throttle_port"
    local fillers=()
    for ((i = 0; i < 16; i++)); do
      put_user "filler-$i" "$(photo large1)" "$(photo large2)" "$(photo large3)" >/dev/null 2>&1 &
      fillers+=($!)
    done
    sleep 5
    clients time "$port" "$token" PUT /users/late-mid "$(user_json "$(photo mid1)" "$(photo mid2)" "$(photo mid3)")" \
      600 >"$STATE/late-mid.txt" &
    local mid=$!
    clients time "$port" "$token" PUT /users/late-small "$(user_json "$small_text")" 600 >"$STATE/late-small.txt" &
    wait $mid $!
    echo "   $tree, three 4 MiB photos from an address: $(cat "$STATE/late-mid.txt") (status seconds)"
    echo "   $tree, a 30 KB photo in Base64 text:       $(cat "$STATE/late-small.txt")"
    bench_stop_service  # which ends the fillers' requests
    wait "${fillers[@]}" 2>/dev/null || true
  done
}

for item in $items; do "item$item"; done
