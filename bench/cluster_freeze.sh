#!/usr/bin/env bash
# PUT /cards from 24 writers (one fresh card per request) against a cluster of three masters
# and three replicas (cluster-node-timeout 2000 ms) while the master of the card hash is
# frozen with SIGSTOP for 30 s: prints the replica's promotion, the longest wait of a write,
# the writes answered during the freeze and the acknowledged writes missing when every card
# is read back afterwards. WRITERS (24), FREEZE (30, seconds) and NODE_TIMEOUT (2000, ms) may
# be set; BUILD names an already built Release tree to use as it is.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/common.sh
bench_build
bench_state freeze
REDIS_FAILOVER_NODE_TIMEOUT=${NODE_TIMEOUT:-2000} bench_start_servers redis-failover
bench_start_service CVN_REDIS_URI="$CORVANE_TEST_REDIS_FAILOVER_URIS"
bench_token

ports=$(sed 's|redis://127.0.0.1:||g' <<<"$CORVANE_TEST_REDIS_FAILOVER_URIS")
timeout 300 python3 bench/cluster_freeze.py --port "$port" --token "$token" --redis-ports "$ports" \
  --key bench:card --writers "${WRITERS:-24}" --freeze "${FREEZE:-30}"
