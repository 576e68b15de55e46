#!/usr/bin/env bash
# Fault runs of the service, each printing its figures and PASS or FAIL:
#   load    wrk held at 256 connections for 30 s in memory mode and in database
#           mode; no error answer, the process alive, and the stores agreeing
#           with what was answered (every 200 turn its audit row, every handoff
#           its ticket);
#   loss    moderate load in database mode while the database server is
#           stopped for about 5 s and started again: the process keeps running,
#           turns answer 200 or 500 "CS_SYS_5001", readiness goes 503 with the
#           "postgres" check DOWN and back to 200, turns succeed again;
#   kill    kill -9 of the service under load in database mode, then a restart:
#           every turn answered 200 is stored whole, its redelivery is a
#           duplicate, and an unanswered one is processed (or a duplicate when
#           it had committed before the kill);
#   overload database mode with every new de-duplication pair slowed on purpose
#           (pg_sleep in a trigger, FAULTS_OVERLOAD_SLEEP_MS, 20 ms) and a pool of
#           4 connections, so that it takes about 200 turns a second, while
#           bench/overload.py sends twice that (FAULTS_OVERLOAD_RATE, 400 a
#           second) for 20 s whatever the answers take: every answer 200 or the
#           busy 503 past TOLVANE_POSTGRES_ACQUIRE_TIMEOUT_SEC (2 s), resident
#           memory within +64 MiB; it prints the p50 and p99 of the 200s, which
#           the bound caps;
#   hostile the hostile clients of bench/hostile.py, each case against a fresh
#           service in memory mode (no database): endless chunk lines, a
#           60 MiB trailer, 200 connections of 200,000 header fields held
#           open, audited refusals echoing long paths and headers, the audit
#           trail's byte cap, 300 KB ids, 1 MB targets read slowly. Each prints
#           its answers and the resident memory before → after and fails when
#           an answer is wrong or the memory grows past the case's bound
#           (+32 MiB or +64 MiB, stated in bench/hostile.py); then the answer
#           checks: trailers never read as headers (the token gate, the rate
#           limit key), X-Forwarded-For taken from the right, two Host fields
#           400, HTTP/1.0 with a transfer coding closed, wrong agent tokens
#           throttled with 429. Every service must stop on SIGTERM with status
#           0. The service runs with its address space capped
#           (FAULTS_HOSTILE_AS_MIB) and a case stops sending once the memory
#           passes twice its bound, so a runaway service cannot take the machine.
# The database runs use a throwaway server from scripts/with-postgres, one
# fresh database per run. Bounded in time (about 4 minutes with the defaults,
# the hostile run less than one).
#
# Usage: bench/faults.sh path/to/tolvane        (builds nothing)
# Knobs: FAULTS_RUNS ("load loss kill overload hostile"), FAULTS_DURATION (30 s of wrk
#        per mode), FAULTS_CONNECTIONS (256), FAULTS_THREADS (2),
#        FAULTS_LOSS_CONNECTIONS (64), FAULTS_KILL_CONNECTIONS (64),
#        FAULTS_KILL_AFTER (3 s of load before the kill), FAULTS_HOSTILE (the
#        hostile cases to run, default all: `bench/hostile.py list`),
#        FAULTS_HOSTILE_AS_MIB (2048, the service's address-space cap in the
#        hostile run), FAULTS_KEEP=1 keeps the answers and the service logs.
# Exits non-zero when any run fails.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"
binary="${1:-}"
runs="${FAULTS_RUNS:-load loss kill overload hostile}"
overload_rate="${FAULTS_OVERLOAD_RATE:-400}"
overload_sleep_ms="${FAULTS_OVERLOAD_SLEEP_MS:-20}"
duration="${FAULTS_DURATION:-30}"
connections="${FAULTS_CONNECTIONS:-256}"
threads="${FAULTS_THREADS:-2}"
loss_connections="${FAULTS_LOSS_CONNECTIONS:-64}"
kill_connections="${FAULTS_KILL_CONNECTIONS:-64}"
kill_after="${FAULTS_KILL_AFTER:-3}"
hostile_cases="${FAULTS_HOSTILE:-}"
hostile_as_mib="${FAULTS_HOSTILE_AS_MIB:-2048}"

die() {
  echo "faults: $*" >&2
  exit 1
}
[[ -n "$binary" && -x "$binary" ]] || die "usage: $0 path/to/tolvane (no executable at '$binary')"
binary="$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")"
wanted() { [[ " $runs " == *" $1 "* ]]; }
if wanted load; then
  command -v wrk >/dev/null 2>&1 || die "wrk is not installed; run 'make bench-deps'"
fi
command -v python3 >/dev/null 2>&1 || die "python3 is needed for the load driver"

# The database runs need a server: run again inside scripts/with-postgres.
pg_base=""
if wanted load || wanted loss || wanted kill || wanted overload; then
  if [[ -z "${TOLVANE_TEST_POSTGRES_DSN:-}" && -z "${FAULTS_UNDER_PG:-}" ]]; then
    export FAULTS_UNDER_PG=1
    exec "$repo/scripts/with-postgres" "$0" "$binary"
  fi
  if [[ -z "${TOLVANE_TEST_POSTGRES_DSN:-}" ]]; then
    die "no PostgreSQL server (scripts/with-postgres could not start one)"
  fi
  command -v psql >/dev/null 2>&1 || die "psql is not installed; run 'make bench-deps'"
  # shellcheck disable=SC2001  # any dbname=..., not one fixed text
  pg_base="$(sed 's/dbname=[^ ]*//' <<<"$TOLVANE_TEST_POSTGRES_DSN")"
fi

work="$(mktemp -d /tmp/tolvane-faults.XXXXXX)"
chmod 755 "$work"
pid=""
bg=()
cleanup() {
  local p
  for p in "$pid" "${bg[@]}"; do
    [[ -n "$p" ]] && kill -KILL "$p" 2>/dev/null
  done
  # Leave the database server running for with-postgres to remove.
  pg_running || pg_start >/dev/null 2>&1
  if [[ -n "${FAULTS_KEEP:-}" ]]; then
    echo "faults: answers and service logs kept in $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

now() { date +%s.%N; }
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
psql_do() { PGOPTIONS="-c client_min_messages=warning" psql -X -q -At -v ON_ERROR_STOP=1 "$@"; }

# A fresh, empty database; prints its connection string.
new_db() {
  psql_do "$pg_base dbname=postgres" -c "DROP DATABASE IF EXISTS $1" -c "CREATE DATABASE $1" \
    >/dev/null || return 1
  echo "$pg_base dbname=$1"
}

# ------------------------------------------------------ the database server ---
# Stopped and started in place with its own command line (postmaster.opts),
# whichever way scripts/with-postgres set it up.
pg_data=""
pg_bin=""
pg_opts=""
as_owner=()
pg_locate() {
  pg_data="$(psql_do "$pg_base dbname=postgres" -c "SHOW data_directory")" || return 1
  local cmdline owner
  cmdline="$(cat "$pg_data/postmaster.opts")" || return 1
  pg_bin="$(dirname "$(sed -E 's/^"?([^" ]+)"?.*/\1/' <<<"$cmdline")")"
  # The arguments after the program, less the data directory pg_ctl passes.
  pg_opts="$(sed -E 's/^"?[^" ]+"? ?//; s/"-D" "[^"]*" ?//' <<<"$cmdline")"
  owner="$(stat -c %U "$pg_data")"
  as_owner=()
  [[ "$(id -un)" != "$owner" ]] && as_owner=(runuser -u "$owner" --)
  [[ -x "$pg_bin/pg_ctl" ]]
}
pg_running() { [[ -z "$pg_data" ]] || "${as_owner[@]}" "$pg_bin/pg_ctl" -D "$pg_data" status >/dev/null 2>&1; }
pg_stop() { "${as_owner[@]}" "$pg_bin/pg_ctl" -D "$pg_data" -m fast -w -t 30 stop >/dev/null; }
pg_start() {
  "${as_owner[@]}" "$pg_bin/pg_ctl" -D "$pg_data" -l "$pg_data/faults-restart.log" -w -t 60 \
    -o "$pg_opts" start >/dev/null
}

# ------------------------------------------------------------- the service ---
# start_service LOG [VAR=VALUE...]: starts the binary on a free loopback port
# with only the given settings; sets `pid` and `port`. With `as_cap_kib` set,
# the service's address space is capped at that many KiB.
as_cap_kib=""
start_service() {
  local log="$1"
  shift
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    port_open "$port" && continue
    (cd "$repo" && { [[ -z "$as_cap_kib" ]] || ulimit -v "$as_cap_kib"; } &&
      exec env -i PATH="$PATH" TOLVANE_ADDR="127.0.0.1:$port" "$@" "$binary") >>"$log" 2>&1 &
    pid=$!
    for _ in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || break
      port_open "$port" && return 0
      sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    pid=""
    grep -q '"server exited unexpectedly"' "$log" || break
  done
  echo "service did not start:" >&2
  tail -n 20 "$log" >&2
  return 1
}

# Stops the service with SIGTERM; fails unless it exits with status 0 in 15 s.
stop_service() {
  local status=0
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 1 150); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "  service still running 15 s after SIGTERM" >&2
    kill -KILL "$pid"
    status=1
  fi
  wait "$pid" || status=$?
  pid=""
  return "$status"
}

# db_env DSN: sets `settings` to the database mode's variables.
db_env() {
  settings=(TOLVANE_POSTGRES_ENABLED=true "TOLVANE_POSTGRES_DSN=$1"
    "TOLVANE_POSTGRES_MIGRATION_DIR=$repo/db/migration")
}

failed=()
result() {  # result NAME STATUS
  if [[ "$2" -ne 0 ]]; then
    failed+=("$1")
    echo "run $1: FAIL"
  else
    echo "run $1: PASS"
  fi
}

# ------------------------------------------------------------------ runs ---

# run_load MODE: wrk held at $connections for $duration s, then the check.
run_load() {
  local mode="$1" out="$work/load-$1" dsn="" st=0 line
  mkdir -p "$out"
  local -a settings=()
  if [[ "$mode" == db ]]; then
    dsn="$(new_db faults_load)" || return 1
    db_env "$dsn"
  fi
  start_service "$out/service.log" "${settings[@]}" || return 1
  echo "== load held, $mode mode: wrk -t$threads -c$connections -d${duration}s (pid $pid, port $port)"
  FAULTS_OUT="$out" timeout $((duration + 60)) wrk -t"$threads" -c"$connections" \
    -d"${duration}s" --timeout 10s -s "$here/faults.lua" "http://127.0.0.1:$port" \
    >"$out/wrk.txt" 2>&1
  line="$(grep '^faults-wrk ' "$out/wrk.txt")" || { cat "$out/wrk.txt" >&2; st=1; }
  echo "  ${line#faults-wrk }"
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "  fault: the service exited under load" >&2
    tail -n 20 "$out/service.log" >&2
    echo "FAIL load-$mode"
    return 1
  fi
  sleep 1  # turns still in flight when wrk stopped finish
  if [[ "$mode" == db ]]; then
    python3 "$here/faults_check.py" load-db --answers "$out" --dsn "$dsn" \
      --connections "$connections" || st=1
  else
    python3 "$here/faults_check.py" load-mem --answers "$out" --port "$port" \
      --connections "$connections" || st=1
  fi
  # Turns cut off when wrk closed its connections at the end may log errors.
  echo "  error log lines: $(grep -c '"level":"ERROR"' "$out/service.log")"
  grep '"level":"ERROR"' "$out/service.log" | sed -E 's/.*"msg":"([^"]*)".*"error":"(.{0,80}).*/    \1: \2/' |
    sort | uniq -c | sort -rn | head -n 3
  stop_service || { echo "  fault: no clean stop after the load"; st=1; }
  return "$st"
}

run_loss() {
  local out="$work/loss" dsn st=0 drv
  mkdir -p "$out"
  dsn="$(new_db faults_loss)" || return 1
  pg_locate || { echo "cannot locate the database server to stop it" >&2; return 1; }
  local -a settings
  db_env "$dsn"
  start_service "$out/service.log" "${settings[@]}" || return 1
  echo "== database lost and back: $loss_connections connections, server stopped ~5 s" \
    "(pid $pid, port $port)"
  python3 "$here/faults_driver.py" --port "$port" --connections "$loss_connections" \
    --seconds 20 --prefix loss --out "$out/answers.jsonl" --ready-out "$out/ready.jsonl" &
  drv=$!
  bg+=("$drv")
  sleep 5
  pg_stop || { echo "  cannot stop the database server" >&2; st=1; }
  echo "stopped $(now)" >>"$out/events"
  sleep 5
  echo "restarting $(now)" >>"$out/events"
  pg_start || { echo "  cannot start the database server again" >&2; st=1; }
  echo "started $(now)" >>"$out/events"
  wait "$drv" || st=1
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "  fault: the service exited while the database was away" >&2
    tail -n 20 "$out/service.log" >&2
    echo "FAIL db-lost"
    return 1
  fi
  python3 "$here/faults_check.py" loss --answers "$out/answers.jsonl" \
    --ready "$out/ready.jsonl" --events "$out/events" --dsn "$dsn" --port "$port" \
    --driver "$here/faults_driver.py" --log "$out/service.log" || st=1
  stop_service || { echo "  fault: no clean stop after the outage"; st=1; }
  return "$st"
}

run_kill() {
  local out="$work/kill" dsn st=0 drv
  mkdir -p "$out"
  dsn="$(new_db faults_kill)" || return 1
  local -a settings
  db_env "$dsn"
  start_service "$out/service.log" "${settings[@]}" || return 1
  echo "== kill -9 under load: $kill_connections connections, SIGKILL after ${kill_after} s" \
    "(pid $pid, port $port)"
  python3 "$here/faults_driver.py" --port "$port" --connections "$kill_connections" \
    --seconds 60 --prefix kill --stop-on-loss --out "$out/answers.jsonl" &
  drv=$!
  bg+=("$drv")
  sleep "$kill_after"
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null
  pid=""
  wait "$drv" || st=1
  start_service "$out/service.log" "${settings[@]}" || return 1
  echo "  restarted (pid $pid, port $port)"
  python3 "$here/faults_check.py" kill --answers "$out/answers.jsonl" --dsn "$dsn" \
    --port "$port" --driver "$here/faults_driver.py" || st=1
  stop_service || { echo "  fault: no clean stop after the restart"; st=1; }
  return "$st"
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

run_overload() {
  local out="$work/overload" dsn st=0 line before after
  mkdir -p "$out"
  dsn="$(new_db faults_overload)" || return 1
  local -a settings=()
  db_env "$dsn"
  settings+=(TOLVANE_POSTGRES_MAX_OPEN_CONNS=4 TOLVANE_POSTGRES_ACQUIRE_TIMEOUT_SEC=2
    TOLVANE_RATE_LIMIT_MAX=1000000)
  start_service "$out/service.log" "${settings[@]}" || return 1
  psql_do "$dsn" -c "CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS \$\$ BEGIN
      PERFORM pg_sleep($overload_sleep_ms / 1000.0); RETURN NEW; END \$\$" \
    -c "CREATE TRIGGER slow BEFORE INSERT ON cs_message_dedup FOR EACH ROW EXECUTE FUNCTION slow()" \
    >/dev/null || return 1
  before="$(rss_kib "$pid")"
  echo "== overload, database mode: ${overload_rate} messages/s for 20 s, each pair +${overload_sleep_ms} ms, 4 connections (pid $pid, port $port)"
  line="$(timeout 120 python3 "$here/overload.py" --port "$port" --rate "$overload_rate" --seconds 20)" || st=1
  after="$(rss_kib "$pid")"
  echo "  ${line#overload-driver }"
  echo "  resident memory: $((before / 1024)) MiB -> $((after / 1024)) MiB"
  if ((after - before > 64 * 1024)); then
    echo "  fault: resident memory grew by more than 64 MiB" >&2
    st=1
  fi
  stop_service || { echo "  fault: no clean stop after the overload"; st=1; }
  return "$st"
}

# run_hostile CASE: one case of bench/hostile.py against a fresh service in
# memory mode with the case's settings, its address space capped.
run_hostile() {
  local name="$1" out="$work/hostile-$1" st=0
  mkdir -p "$out"
  local listing
  local -a settings=()
  listing="$(python3 "$here/hostile.py" settings "$name")" || return 1
  [[ -z "$listing" ]] || mapfile -t settings <<<"$listing"
  as_cap_kib=$((hostile_as_mib * 1024))
  start_service "$out/service.log" "${settings[@]}" || { as_cap_kib=""; return 1; }
  as_cap_kib=""
  echo "== hostile client: $name (pid $pid, port $port${settings[*]:+, ${settings[*]}})"
  timeout 300 python3 "$here/hostile.py" run "$name" --port "$port" --pid "$pid" || st=1
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "  fault: the service exited" >&2
    tail -n 5 "$out/service.log" >&2
    wait "$pid" 2>/dev/null
    pid=""
    return 1
  fi
  stop_service || { echo "  fault: no clean stop after the hostile client"; st=1; }
  return "$st"
}

if wanted load; then
  run_load memory; result load-memory $?
  run_load db; result load-db $?
fi
if wanted loss; then
  run_loss; result db-lost $?
fi
if wanted kill; then
  run_kill; result kill-9 $?
fi
if wanted overload; then
  run_overload; result overload $?
fi
if wanted hostile; then
  [[ -n "$hostile_cases" ]] || hostile_cases="$(python3 "$here/hostile.py" list)"
  for c in $hostile_cases; do
    run_hostile "$c"; result "hostile-$c" $?
  done
fi

if ((${#failed[@]} > 0)); then
  echo "faults: FAIL (${failed[*]})"
  exit 1
fi
echo "faults: PASS ($runs)"
