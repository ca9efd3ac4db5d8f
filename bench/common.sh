# Shared by the bench scripts, sourced from the repository root: the build tree, the state
# directory, the store servers, the started service and an operator token.
source tests/servers/common.sh

bench_servers=()
service=
# wrk's run time and threads for every load of a script; a script may set its own first.
duration=${duration:-${DURATION:-10s}}
threads=${threads:-${WRK_THREADS:-4}}

# bench_build [PROGRAM...]: sets $build. BUILD names an already built Release tree, used as it
# is; without it the Release tree build-bench is configured and built, with the bench programs
# when the script runs any (PROGRAM...).
bench_build() {
  build=${BUILD:-build-bench}
  [[ -z ${BUILD:-} ]] || return 0
  local programs=OFF
  (($# == 0)) || programs=ON
  scripts/build "$build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF -DCORVANE_BENCH=$programs >/dev/null
}

# bench_state NAME: a fresh $STATE directory, removed on exit with everything started in it;
# an interrupted run goes through the same clean-up.
bench_state() {
  STATE=$(mktemp -d "/tmp/corvane-$1-bench.XXXXXX")
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

bench_cleanup() {
  if [[ -n ${clients:-} ]]; then
    kill "$clients" 2>/dev/null || true
    wait "$clients" 2>/dev/null || true  # it ends its loops before the service goes
  fi
  [[ -n $service ]] && kill "$service" 2>/dev/null || true
  wait 2>/dev/null || true
  local i
  for ((i = ${#bench_servers[@]} - 1; i >= 0; i--)); do
    bash "tests/servers/${bench_servers[i]}.server" stop "$STATE" || true
  done
  rm -rf "$STATE"
}

# bench_clients SCRIPT ARGS...: python3 SCRIPT, on the CPUs of $client_pin when it is set, in
# the background so that a signal reaches the traps at once (the clean-up ends it first).
bench_clients() {
  ${client_pin:+taskset -c "$client_pin"} python3 "$@" &
  clients=$!
  wait "$clients"
  clients=
}

# bench_start_servers NAME...: starts tests/servers/NAME.server each, exporting CORVANE_TEST_*.
bench_start_servers() {
  local name
  for name in "$@"; do
    bench_servers+=("$name")
    eval "$(bash "tests/servers/$name.server" start "$STATE")"
  done
}

# bench_start_service [VAR=value...]: starts $build/corvane on a free $port with the bench
# operator's login, the started Redis and the key prefixes "bench" (own) and "bench-none"
# (foreign), plus the given settings, which win; waits until it answers. The service runs on
# the CPUs of $pin when it is set, and logs to $service_log (default $STATE/service.log).
bench_start_service() {
  port=$(free_port)
  env CVN_HTTP_PORT="$port" ${CORVANE_TEST_REDIS_URI:+CVN_REDIS_URI=$CORVANE_TEST_REDIS_URI} \
    CVN_AUTH_SECRET=bench-secret CVN_AUTH_USERNAME=bench CVN_AUTH_PASSWORD=bench-password \
    CVN_REDIS_DB=bench CVN_TAMBERL_REDIS_DB=bench-none "$@" ${pin:+taskset -c "$pin"} "$build/corvane" \
    >"${service_log:-$STATE/service.log}" 2>&1 &
  service=$!
  wait_for 60 curl -sf -o /dev/null -X OPTIONS "http://127.0.0.1:$port/"
}

# bench_stop_service: stops the service before a measurement that must have the stores alone.
bench_stop_service() {
  kill "$service"
  wait "$service" 2>/dev/null || true
  service=
}

# bench_token: sets $token, the bench operator's bearer token.
bench_token() {
  token=$(curl -sf -H 'content-type: application/json' -d '{"username":"bench","password":"bench-password"}' \
    "http://127.0.0.1:$port/auth" | sed 's/.*"token":"\([^"]*\)".*/\1/')
}

# bench_seed_machines COUNT: stores COUNT machines of 8 slots each (long_work.py's) in the
# started Redis; sets $stored, how many it holds.
bench_seed_machines() {
  python3 bench/long_work.py seed "$1" | redis-cli -p "$CORVANE_TEST_REDIS_PORT" --pipe >/dev/null
  stored=$(redis-cli -p "$CORVANE_TEST_REDIS_PORT" HLEN bench:machine)
}

# bench_load: the machine's load averages, to show a run was measured on a quiet machine.
bench_load() {
  uptime | sed 's/.*load average: //'
}

# bench_log_news LOG LABEL: shows what the service logged beyond its start-up line (the
# settings read), which is no news.
bench_log_news() {
  if grep -qv '^Env {' "$1"; then
    echo "$2 logged:"
    grep -v '^Env {' "$1" | head -n 5
  fi
}

# bench_cards_json COUNT: writes $STATE/cards.json, COUNT cards as an operator would create
# them (twenty groups, a small extra each) for a PUT /cards.
bench_cards_json() {
  python3 -c 'import json, sys; print(json.dumps([{"group": "group-%d" % (i % 20), "mac": 100000 + i,
  "extra": {"note": "card %d" % i, "shelf": i % 7}} for i in range(int(sys.argv[1]))]))' "$1" >"$STATE/cards.json"
}
