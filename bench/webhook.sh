#!/usr/bin/env bash
# Webhook benchmark: starts the service in memory mode on a free loopback port,
# drives POST /api/v1/customer-service/webhook with wrk for 10 seconds from a
# second process, prints requests/s and the latency percentiles, then stops the
# service with SIGTERM. The request stream is that of webhook.lua; run.sh runs
# the same stream side by side against nginx, a Go baseline and PostgreSQL.
#
# Usage: bench/webhook.sh [path/to/tolvane]   (default: build/tolvane)
# Knobs: BENCH_THREADS (2), BENCH_CONNECTIONS (64), BENCH_DURATION (10s).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
binary="${1:-$here/../build/tolvane}"
threads="${BENCH_THREADS:-2}"
connections="${BENCH_CONNECTIONS:-64}"
duration="${BENCH_DURATION:-10s}"

if [[ ! -x "$binary" ]]; then
  echo "no executable at $binary; run 'make build' first" >&2
  exit 1
fi
if ! command -v wrk >/dev/null 2>&1; then
  echo "wrk is not installed; run 'make bench-deps' (or apt-get install wrk)" >&2
  exit 1
fi

log="$(mktemp)"
pid=""
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$log"
}
trap cleanup EXIT

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Starts the service on a random port that nothing answers on and sets `port`
# and `pid`; tries another port when the service finds it taken after all.
start_server() {
  local attempt i
  for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    if port_open "$port"; then continue; fi
    : >"$log"
    env -i TOLVANE_ADDR="127.0.0.1:$port" "$binary" >"$log" 2>&1 &
    pid=$!
    for i in $(seq 1 200); do
      if ! kill -0 "$pid" 2>/dev/null; then break; fi
      if port_open "$port"; then return 0; fi
      sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
    if ! grep -q '"server exited unexpectedly"' "$log"; then
      echo "service did not start:" >&2
      cat "$log" >&2
      return 1
    fi
  done
  echo "no free port found" >&2
  return 1
}

port=""
start_server
url="http://127.0.0.1:$port/api/v1/customer-service/webhook"
echo "tolvane (pid $pid) listening on 127.0.0.1:$port"
echo "wrk -t$threads -c$connections -d$duration --latency $url"

wrk -t"$threads" -c"$connections" -d"$duration" --latency -s "$here/webhook.lua" "$url"

kill -TERM "$pid"
for _ in $(seq 1 150); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "service still running 15 s after SIGTERM" >&2
  exit 1
fi
status=0
wait "$pid" || status=$?
pid=""
echo "service stopped with status $status"
exit "$status"
