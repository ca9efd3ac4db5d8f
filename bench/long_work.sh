#!/usr/bin/env bash
# How long small requests wait while large replies are built and encoded: N stored machines
# (8 slots each); for each K, K clients ask GET /machines at once with accept-encoding CODING,
# each on its own connection, while GET /groups, OPTIONS /cards (a preflight), POST / (a Slots
# report) and POST /rent (an unknown user) run one at a time, each kind on a keep-alive
# connection of its own, and so does a PING straight to Redis: what the store itself makes a
# small command wait, which no service in front of it can wait less. Prints, per K and kind,
# the count, median, p99 and longest wait, and the time until all K large replies were read.
#   N (default 10000), CODING (br; also gzip, identity...), K (a list, default "1 2 4 8 16");
#   BUILD names the build tree (default build-bench, built here); BASELINE may name other build
#   trees (separated by spaces), measured the same way in the same run and shown beside it.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/common.sh
bench_build

count=${N:-10000}
coding=${CODING:-br}
ks=${K:-1 2 4 8 16}

bench_state long-work
bench_start_servers redis

clients() { bench_clients bench/long_work.py "$@"; }

bench_seed_machines "$count"
echo "machines stored: $stored"

read -r -a trees <<<"$build ${BASELINE:-}"
labelled=()
for tree in "${trees[@]}"; do
  [[ -z $service ]] || bench_stop_service
  build=$tree bench_start_service
  bench_token
  before=$(redis-cli -p "$CORVANE_TEST_REDIS_PORT" HGET bench:machine bench-0)
  printf '%s: ' "$tree"
  clients check "$port" "$token" "$count"
  # A report that does not fit its kind is answered 200 too: the stored record shows it counted.
  if [[ $(redis-cli -p "$CORVANE_TEST_REDIS_PORT" HGET bench:machine bench-0) == "$before" ]]; then
    echo "the Slots report left the machine record as it was" >&2
    exit 1
  fi
  results="$STATE/results-${#labelled[@]}.jsonl"
  for k in $ks; do clients run "$port" "$token" "$coding" "$k" "$CORVANE_TEST_REDIS_PORT" >>"$results"; done
  labelled+=("$tree" "$results")
done

python3 bench/long_work.py table "$count" "$coding" "${labelled[@]}"
