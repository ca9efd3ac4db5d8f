#!/usr/bin/env bash
# What clients that give up cost: N stored machines (8 slots each), GET /machines with
# accept-encoding CODING. Per round and build tree: one list alone on an idle service (its wall
# time and the service's CPU seconds meanwhile); then DROPS clients each send the same request
# and close their connection 10 ms later, and right after their sends one client asks for the
# list and reads it whole: its wall time, and the service's CPU seconds from the first drop
# until the service is idle again (no CPU for 2 s). Each is shown against the list alone.
#   N (default 5000), CODING (br), DROPS (30), ROUNDS (3, the builds alternating in each);
#   PIN (default 0-7; empty: not pinned) the CPUs the service runs on, CLIENT_PIN (8-11) the
#   client's; BUILD names the build tree (default build-bench, built here); BASELINE may name
#   other build trees (separated by spaces), measured the same way in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/common.sh
bench_build

count=${N:-5000}
coding=${CODING:-br}
drops=${DROPS:-30}
rounds=${ROUNDS:-3}
pin=${PIN-0-7}
client_pin=${CLIENT_PIN:-8-11}

# The helpers import long_work.py; no byte code is left beside them in the tree.
export PYTHONDONTWRITEBYTECODE=1
bench_state dropped-clients
bench_start_servers redis

clients() { bench_clients bench/dropped_clients.py "$@"; }

bench_seed_machines "$count"
echo "machines stored: $stored;" \
  "service on CPUs ${pin:-all}, client on $client_pin; load before: $(bench_load)"

read -r -a trees <<<"$build ${BASELINE:-}"
for ((round = 1; round <= rounds; round++)); do
  for i in "${!trees[@]}"; do
    [[ -z $service ]] || bench_stop_service
    log="$STATE/service-$i-$round.log"
    build=${trees[i]} service_log=$log bench_start_service
    bench_token
    results="$STATE/results-$i.jsonl"
    clients alone "$port" "$token" "$coding" "$service" "$count" >>"$results"
    clients drops "$port" "$token" "$coding" "$service" "$drops" 10 >>"$results"
    echo "round $round, ${trees[i]}: $(tail -n 2 "$results" | tr '\n' ' ')"
    bench_log_news "$log" "${trees[i]}"
  done
done
[[ -z $service ]] || bench_stop_service
echo "load after: $(bench_load)"

labelled=()
for i in "${!trees[@]}"; do labelled+=("${trees[i]}" "$STATE/results-$i.jsonl"); done
python3 bench/dropped_clients.py table "$count" "$coding" "${labelled[@]}"
