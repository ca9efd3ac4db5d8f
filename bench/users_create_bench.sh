#!/usr/bin/env bash
# POST /users's store step with id reuse on: 16 creates at once, one with a photo address
# that answers after 5 s; the p50 and p99 of the other 15 (bench_users_create). BUILD names
# the build tree (default build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/common.sh
bench_build bench_users_create
bench_state users-create
bench_start_servers redis
"$build/bench/bench_users_create" --benchmark_counters_tabular=true
