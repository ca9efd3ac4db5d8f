# Shared by the *.server scripts: free loopback ports, readiness waits, pid files.
# Each server script is called as `bash NAME.server start|stop STATE_DIR`; `start`
# prints `export VAR=value` lines (and nothing else) on standard output.

free_port() {
  local port
  while :; do
    # Below the kernel's range for outgoing connections (32768 up), where a port can be taken
    # by a client between our look and the bind; the cluster also takes port + 10000.
    port=$((10000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      # Also keep clear of ports another server of this run has taken already.
      if ! grep -qx "$port" "$STATE/ports" 2>/dev/null; then
        echo "$port" >>"$STATE/ports"
        echo "$port"
        return
      fi
    fi
  done
}

# wait_for SECONDS COMMAND...: polls COMMAND every 0.1 s until it succeeds.
wait_for() {
  local limit=$1
  shift
  local tries=$((limit * 10))
  while ((tries-- > 0)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for: $*" >&2
  return 1
}

stop_pidfile() {
  local file=$1
  [[ -f $file ]] || return 0
  local pid
  pid=$(cat "$file")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$file"
}
