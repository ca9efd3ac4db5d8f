#!/usr/bin/env bash
# Large lists on a service held to few CPUs: N stored machines (8 slots each), GET /machines
# with accept-encoding CODING, the service run under taskset for each CPU list of PINS. Per
# CPU list and build tree: BUSY lists at once, each on its own connection and read whole, while
# the service's threads are sampled every 0.1 s: the most threads busy at once (each running a
# third of an interval or more; those that ran at all beside them) and the time until all were
# read; then SMALL lists at once while GET /groups runs one at a time on a keep-alive
# connection: its median and longest wait, and how many lists were answered 200 whole.
#   N (default 2000), CODING (br), PINS (CPU lists for taskset, default "0 0,1"), BUSY (6),
#   SMALL (8), CLIENT_PIN (8-11) the clients' CPUs; BUILD names the build tree (default
#   build-bench, built here); BASELINE may name other build trees (separated by spaces),
#   measured the same way in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/common.sh
bench_build

count=${N:-2000}
coding=${CODING:-br}
pins=${PINS:-0 0,1}
client_pin=${CLIENT_PIN:-8-11}

# The helpers import long_work.py; no byte code is left beside them in the tree.
export PYTHONDONTWRITEBYTECODE=1
bench_state pinned
bench_start_servers redis

clients() { bench_clients bench/pinned.py "$@"; }

bench_seed_machines "$count"
echo "machines stored: $stored; clients on CPUs $client_pin; load before: $(bench_load)"

read -r -a trees <<<"$build ${BASELINE:-}"
for pin in $pins; do
  labelled=()
  for i in "${!trees[@]}"; do
    [[ -z $service ]] || bench_stop_service
    log="$STATE/service-$pin-$i.log"
    build=${trees[i]} service_log=$log bench_start_service
    bench_token
    results="$STATE/results-$pin-$i.jsonl"
    clients busy "$port" "$token" "$coding" "$service" "${BUSY:-6}" >>"$results"
    clients small "$port" "$token" "$coding" "$service" "${SMALL:-8}" >>"$results"
    bench_log_news "$log" "${trees[i]} on CPUs $pin"
    labelled+=("${trees[i]}" "$results")
  done
  echo
  echo "service on CPUs $pin (load now: $(bench_load))"
  python3 bench/pinned.py table "$count" "$coding" "${labelled[@]}"
done
