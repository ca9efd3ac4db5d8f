#!/usr/bin/env bash
# Load on the preflight (OPTIONS /) and on a 404 path: corvane against nginx answering
# `return 204;`, both on loopback, 64 keep-alive connections from wrk, one after the other.
# Prints requests/s of both and the ratio. DURATION (default 10s), WRK_THREADS (default half
# the processors) and BUILD (default build-bench) may be set.
set -euo pipefail
cd "$(dirname "$0")/.."

connections=64
# Half the processors for wrk and the rest for the one server under load, so the machine is
# split evenly between load and answer; wrk refuses more threads than connections.
half=$(($(nproc) / 2))
threads=${WRK_THREADS:-$((half < 1 ? 1 : half > connections ? connections : half))}

source bench/common.sh
bench_build
bench_state http-load
pids=()
stop_servers() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  bench_cleanup
}
trap stop_servers EXIT

nginx_port=$(free_port)
corvane_port=$(free_port)
mkdir -p "$STATE/nginx"
cat >"$STATE/nginx/nginx.conf" <<CONF
worker_processes $(nproc);
daemon off;
pid $STATE/nginx/nginx.pid;
error_log $STATE/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $STATE/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 204; }
  }
}
CONF
nginx -p "$STATE/nginx" -c "$STATE/nginx/nginx.conf" &
pids+=($!)

CVN_HTTP_PORT=$corvane_port CVN_AUTH_SECRET=bench CVN_AUTH_USERNAME=bench CVN_AUTH_PASSWORD=bench \
  "$build/corvane" >"$STATE/corvane.log" 2>&1 &
pids+=($!)

wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$nginx_port"
wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$corvane_port"

echo 'wrk.method = "OPTIONS"' >"$STATE/options.lua"

# rate URL [wrk options...]: requests per second of one run
rate() {
  local url=$1
  shift
  wrk -t "$threads" -c "$connections" -d "$duration" "$@" "$url" | awk '/^Requests\/sec:/ {print $2}'
}

printf '%-22s %14s %14s %7s\n' load nginx corvane ratio
for load in preflight not-found; do
  if [[ $load == preflight ]]; then
    opts=(-s "$STATE/options.lua")
    path=/
  else
    opts=()
    path=/nowhere
  fi
  ours=$(rate "http://127.0.0.1:$corvane_port$path" "${opts[@]}")
  theirs=$(rate "http://127.0.0.1:$nginx_port$path" "${opts[@]}")
  printf '%-22s %14s %14s %7.2f\n' "$load" "$theirs" "$ours" "$(awk -v a="$ours" -v b="$theirs" 'BEGIN {print a / b}')"
done
