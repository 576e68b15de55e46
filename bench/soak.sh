#!/usr/bin/env bash
# Memory soak: starts the service in memory mode on a free loopback port with
# small store caps, then drives POST /api/v1/customer-service/webhook with wrk
# in steps, every request a new user with a new message id, and prints after
# each step the requests sent so far and the service's resident memory. Once
# the caps are reached the resident memory should stop growing. Stops the
# service with SIGTERM at the end; bounded in time (SOAK_STEPS x SOAK_STEP).
#
# Usage: bench/soak.sh path/to/tolvane        (builds nothing)
# Knobs: SOAK_STEPS (20), SOAK_STEP (15s), SOAK_THREADS (2),
#        SOAK_CONNECTIONS (64); the caps handed to the service:
#        TOLVANE_MEMORY_MAX_SESSIONS (200000),
#        TOLVANE_MEMORY_MAX_DEDUP_RECORDS (500000),
#        TOLVANE_MEMORY_DEDUP_RETENTION_SECONDS (259200),
#        TOLVANE_MEMORY_MAX_AUDIT_EVENTS (200000).
# Exits non-zero when the service fails, or answers anything but 2xx.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
binary="${1:-}"
steps="${SOAK_STEPS:-20}"
step_duration="${SOAK_STEP:-15s}"
threads="${SOAK_THREADS:-2}"
connections="${SOAK_CONNECTIONS:-64}"
max_sessions="${TOLVANE_MEMORY_MAX_SESSIONS:-200000}"
max_dedup="${TOLVANE_MEMORY_MAX_DEDUP_RECORDS:-500000}"
dedup_retention="${TOLVANE_MEMORY_DEDUP_RETENTION_SECONDS:-259200}"
max_audit="${TOLVANE_MEMORY_MAX_AUDIT_EVENTS:-200000}"

if [[ -z "$binary" || ! -x "$binary" ]]; then
  echo "usage: $0 path/to/tolvane (no executable at '${binary}')" >&2
  exit 1
fi
if ! command -v wrk >/dev/null 2>&1; then
  echo "wrk is not installed; run 'make bench-deps' (or apt-get install wrk)" >&2
  exit 1
fi

log="$(mktemp)"
step_out="$(mktemp)"
pid=""
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$log" "$step_out"
}
trap cleanup EXIT

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Resident memory of the service in MiB, from /proc.
rss_mib() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status"; }

# Starts the service on a random port that nothing answers on and sets `port`
# and `pid`; tries another port when the service finds it taken after all.
start_server() {
  local attempt i
  for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    if port_open "$port"; then continue; fi
    : >"$log"
    env -i TOLVANE_ADDR="127.0.0.1:$port" \
      TOLVANE_MEMORY_MAX_SESSIONS="$max_sessions" \
      TOLVANE_MEMORY_MAX_DEDUP_RECORDS="$max_dedup" \
      TOLVANE_MEMORY_DEDUP_RETENTION_SECONDS="$dedup_retention" \
      TOLVANE_MEMORY_MAX_AUDIT_EVENTS="$max_audit" \
      "$binary" >"$log" 2>&1 &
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
echo "caps: sessions $max_sessions, dedup records $max_dedup (retention ${dedup_retention}s)," \
  "audit events $max_audit"
echo "$steps steps of wrk -t$threads -c$connections -d$step_duration"
printf '%5s %12s %10s\n' step requests rss_MiB
printf '%5d %12d %10s\n' 0 0 "$(rss_mib)"

total=0
bad=0
rss_values=()
for step in $(seq 1 "$steps"); do
  # wrk stops itself after the step; the outer limit only guards a hang.
  timeout 300 wrk -t"$threads" -c"$connections" -d"$step_duration" -s "$here/soak.lua" "$url" \
    -- "$step" >"$step_out" 2>&1 || true
  line="$(grep '^soak-step ' "$step_out" || true)"
  if [[ -z "$line" ]]; then
    echo "wrk failed in step $step:" >&2
    cat "$step_out" >&2
    exit 1
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "service exited during step $step:" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
  requests="$(sed -E 's/.*requests=([0-9]+).*/\1/' <<<"$line")"
  non2xx="$(sed -E 's/.*non2xx=([0-9]+).*/\1/' <<<"$line")"
  total=$((total + requests))
  bad=$((bad + non2xx))
  rss="$(rss_mib)"
  rss_values+=("$rss")
  printf '%5d %12d %10s\n' "$step" "$total" "$rss"
done

# Growth over the second half of the run, when the caps should long be reached.
half=$(((steps - 1) / 2))
echo "resident memory: ${rss_values[$half]} MiB after step $((half + 1)), ${rss_values[-1]} MiB" \
  "at the end"
if ((bad > 0)); then echo "non-2xx answers: $bad" >&2; fi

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
if ((status != 0)); then exit "$status"; fi
if ((bad > 0)); then exit 1; fi
exit 0
