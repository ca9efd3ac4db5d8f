#!/usr/bin/env bash
# Fan-out of the machine event stream beside a dedicated pub/sub server (nginx's nchan module:
# EventSource subscribers on one channel with a 128-message buffer), both driven by the same
# generator, bench_sse_fanout, in one run. nchan is set up as its documentation advises for a
# large fan-out: shared memory sized for the load, messages kept for a minute, no low cap on
# the requests of a keep-alive connection (nginx closes one after 1,000 by default), and the
# listening socket shared out by the kernel, so the streams spread evenly over the workers.
# Before the figures are compared, each side is checked for the push rate it really reached.
#
#   STREAMS (10000) open streams on each server, RATES ("100 250") pushes per second, each for
#   SECONDS_RUN (60) from PUSHERS (64) keep-alive connections. Prints, side by side: delivered /
#   expected, events/s, lag WARN lines, RSS per open stream (nginx: the sum over its workers),
#   push latency p50 / p99, and the ratios.
#   SLOW=1 adds the memory run: SLOW_STREAMS (1000) streams that read nothing and SLOW_PUSHES
#   (30) commands of 1 MiB, reporting how much each server grew.
#   SERVER_CPUS / LOAD_CPUS (taskset lists) pin the servers and the generator.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh

streams=${STREAMS:-10000}
rates=${RATES:-100 250}
seconds=${SECONDS_RUN:-60}
pushers=${PUSHERS:-64}
load_pin=()
[[ -z ${LOAD_CPUS:-} ]] || load_pin=(taskset -c "$LOAD_CPUS")

bench_build bench_sse_fanout
bench_state sse-fanout
# Each stream is one socket on both sides.
ulimit -n "$(ulimit -Hn)"
nchan_module=/usr/lib/nginx/modules/ngx_nchan_module.so
if [[ ! -f $nchan_module ]]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends libnginx-mod-nchan >/dev/null
fi

# No Redis is needed: the streams and the command routes never reach the store.
bench_start_service CVN_REDIS_URI=redis://127.0.0.1:1 CVN_LOG=warn NO_COLOR=1
[[ -z ${SERVER_CPUS:-} ]] || taskset -a -p -c "$SERVER_CPUS" "$service" >/dev/null
bench_token

nchan_port=$(free_port)
mkdir -p "$STATE/nginx"
cat >"$STATE/nginx.conf" <<EOF
load_module $nchan_module;
worker_processes $(nproc);
worker_rlimit_nofile $(ulimit -Hn);
pid $STATE/nginx.pid;
error_log $STATE/nginx-error.log warn;
events { worker_connections $(ulimit -Hn); multi_accept on; }
http {
  access_log off;
  keepalive_requests 100000000;
  nchan_shared_memory_size 256M;
  client_body_temp_path $STATE/nginx;
  client_max_body_size 4m;
  client_body_buffer_size 4m;
  server {
    listen 127.0.0.1:$nchan_port backlog=4096 reuseport;
    location = /sub {
      nchan_subscriber eventsource;
      nchan_channel_id fleet;
      nchan_subscriber_first_message newest;
      nchan_message_buffer_length 128;
    }
    location = /pub {
      nchan_publisher;
      nchan_channel_id fleet;
      nchan_message_buffer_length 128;
      nchan_message_timeout 60s;
    }
  }
}
EOF
nginx -c "$STATE/nginx.conf" -p "$STATE/nginx" -e "$STATE/nginx-error.log"
stop_nginx() {
  [[ -f $STATE/nginx.pid ]] && kill "$(cat "$STATE/nginx.pid")" 2>/dev/null || true
  bench_cleanup
}
trap stop_nginx EXIT
wait_for 10 curl -s -o /dev/null "http://127.0.0.1:$nchan_port/pub"
nginx_workers=$(pgrep -d, -P "$(cat "$STATE/nginx.pid")")
if [[ -n ${SERVER_CPUS:-} ]]; then
  for pid in "$(cat "$STATE/nginx.pid")" ${nginx_workers//,/ }; do taskset -a -p -c "$SERVER_CPUS" "$pid" >/dev/null; done
fi

# run SIDE ARGS...: one generator run; its "result" line lands in $STATE/SIDE.result.
run() {
  local side=$1
  shift
  echo "== $side $*"
  "${load_pin[@]}" "$build/bench/bench_sse_fanout" "$@" | tee "$STATE/$side.out"
  grep '^result ' "$STATE/$side.out" | sed 's/^result //' >"$STATE/$side.result"
}
corvane_args=(port="$port" sub=/sse pub=/cmd/eject token="$token" pids="$service")
nchan_args=(port="$nchan_port" sub=/sub pub=/pub numbered=1 pids="$nginx_workers")

field() { tr ' ' '\n' <"$STATE/$1.result" | sed -n "s/^$2=//p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.2f", a / b }'; }
lag_lines() { grep -c 'SSE stream lagged' "$STATE/service.log" || true; }

# reached SIDE RATE: whether SIDE took every push of the run at RATE with no pushing
# connection failing; a side that did not is named, so its figures are not read as a loss.
reached() {
  local rate failed
  rate=$(field "$1" push_rate)
  failed=$(field "$1" failed_pushers)
  if awk -v r="$rate" -v t="$2" 'BEGIN { exit !(r >= 0.99 * t) }' && ((failed == 0)); then
    echo "$1 reached $rate pushes/s of $2, no pushing connection failed"
  else
    echo "$1 did NOT take the load: $rate pushes/s of $2, $failed pushing connections failed"
  fi
}

compare() {
  local title=$1
  shift
  printf '\n%s\n' "$title"
  printf '%-28s %14s %14s %8s\n' figure nchan corvane ratio
  local key
  for key in "$@"; do
    local a b
    a=$(field nchan "$key")
    b=$(field corvane "$key")
    printf '%-28s %14s %14s %8s\n' "$key" "$a" "$b" "$(ratio "$b" "$a")"
  done
}

for rate in $rates; do
  lags_before=$(lag_lines)
  run nchan "${nchan_args[@]}" streams="$streams" rate="$rate" seconds="$seconds" pushers="$pushers"
  run corvane "${corvane_args[@]}" streams="$streams" rate="$rate" seconds="$seconds" pushers="$pushers"
  compare "$streams streams, $rate pushes/s for $seconds s (corvane / nchan)" \
    push_rate failed_pushers ratio events_per_s p50_ms p99_ms rss_per_stream_kib
  echo "corvane lag WARN lines: $(($(lag_lines) - lags_before)) (nchan has none)"
  reached nchan "$rate"
  reached corvane "$rate"
done

if [[ ${SLOW:-0} == 1 ]]; then
  slow=(streams="${SLOW_STREAMS:-1000}" rate=10 seconds=$((${SLOW_PUSHES:-30} / 10)) pushers=1 bytes=1048576 read=0)
  run nchan "${nchan_args[@]}" "${slow[@]}"
  run corvane "${corvane_args[@]}" "${slow[@]}"
  compare "${SLOW_STREAMS:-1000} streams that read nothing, ${SLOW_PUSHES:-30} commands of 1 MiB" rss_growth_mib
fi
