#!/usr/bin/env bash
# HSET and HGET through corvane's pool (bench_redis) against redis-benchmark -c 64 on the same
# servers: a standalone redis-server and the three-master test cluster, started here.
# Usage: bench/redis_compare.sh [BUILD_DIR] [REQUESTS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
n=${2:-200000}
state=$(mktemp -d /tmp/corvane-bench.XXXXXX)
trap 'bash tests/servers/redis.server stop "$state"; bash tests/servers/redis-cluster.server stop "$state"; rm -rf "$state"' EXIT
eval "$(bash tests/servers/redis.server start "$state")"
eval "$(bash tests/servers/redis-cluster.server start "$state")"
cluster_port=${CORVANE_TEST_REDIS_CLUSTER_PORTS%%,*}

ours() {  # URI COMMAND -> commands per second
  CORVANE_BENCH_REDIS_URI=$1 "$build/bench/bench_redis" --benchmark_filter="^$2/" --benchmark_format=json \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null |
    python3 -c 'import json,sys; b=[x for x in json.load(sys.stdin)["benchmarks"] if x.get("aggregate_name")=="median"]; print(int(b[0]["items_per_second"]))'
}
theirs() {  # redis-benchmark options... -> requests per second
  redis-benchmark -c 64 -n "$n" -q "$@" | tr '\r' '\n' | sed -n 's/.*: \([0-9.]*\) requests per second.*/\1/p' | tail -1
}

printf '%-10s %-5s %12s %16s %6s\n' target cmd corvane redis-benchmark ratio
for target in standalone cluster; do
  if [[ $target == standalone ]]; then
    uri=$CORVANE_TEST_REDIS_URI
    args=(-h 127.0.0.1 -p "$CORVANE_TEST_REDIS_PORT")
  else
    uri=$CORVANE_TEST_REDIS_CLUSTER_URIS
    args=(--cluster -h 127.0.0.1 -p "$cluster_port")
  fi
  for cmd in HSET HGET; do
    # On the cluster redis-benchmark gives each client a hash tag of the node it talks to.
    key=corvane-bench:bench
    [[ $target == cluster ]] && key="corvane-bench:bench{tag}"
    if [[ $cmd == HSET ]]; then words=(HSET "$key" f v); else words=(HGET "$key" f); fi
    a=$(ours "$uri" "$cmd")
    b=$(theirs "${args[@]}" "${words[@]}")
    printf '%-10s %-5s %12s %16s %6.2f\n' "$target" "$cmd" "$a" "$b" "$(python3 -c "print($a / $b)")"
  done
done
