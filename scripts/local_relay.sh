# The local relay as scripts/run and scripts/launch start it (sourced, not run).

# start_local_relay BUILD_DIR PORT: starts BUILD_DIR/bin/tessarin-relay on
# 127.0.0.1:PORT (0: any free port), its state in BUILD_DIR/relay-state and
# its output in BUILD_DIR/relay.log, and waits until it listens. Sets
# relay_pid and relay_address ("127.0.0.1:PORT"); fails, leaving no relay
# running, when it does not come up within 10 s.
start_local_relay() {
  local build_dir="$1" port="$2"
  local log="$build_dir/relay.log"
  mkdir -p "$build_dir/relay-state"
  : >"$log"
  "$build_dir/bin/tessarin-relay" --port "$port" --state "$build_dir/relay-state" >"$log" 2>&1 &
  relay_pid=$!
  for _ in $(seq 100); do
    grep -q '^listening on ' "$log" && break
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.1
  done
  if grep -q '^listening on ' "$log"; then
    relay_address=$(sed -n 's/^listening on //p' "$log" | head -n 1)
    return 0
  fi
  kill "$relay_pid" 2>/dev/null || true
  relay_pid=""
  return 1
}

# local_relay_answers PORT: whether a relay answers on 127.0.0.1:PORT (its
# trust root, with status 200), within 3 s.
local_relay_answers() {
  timeout 3 bash -c '
    exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
    printf "GET /trustroot HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" >&3
    IFS= read -r status <&3
    [[ "$status" == HTTP/1.[01]\ 200* ]]' _ "$1" 2>/dev/null
}
