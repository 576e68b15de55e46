#!/usr/bin/env bash
# Side-by-side benchmarks of the webhook against this machine's ceilings, in one
# invocation, so that the ratios between the rows hold on a noisy shared
# machine. Targets:
#   nginx      the HTTP ceiling: a fixed JSON answer to the same POST
#   go         a minimal Go net/http server doing the obvious work (gobaseline/)
#   tolvane    the service in memory mode
#   pgbench    the database ceiling: one turn's statements (turn.pgbench) with
#              as many clients as the service's pool has connections
#   tolvane-db the service in database mode
#   tolvane-b, tolvane-db-b
#              the same two modes of a second build or setting (A/B in one
#              run): BENCH_B_BINARY names its binary (default: the first's),
#              BENCH_B_ENV its extra settings; BENCH_A_ENV adds settings to
#              the first. Either B knob adds both B targets to the default set.
#              (Unnamed statements against prepared ones, say:
#              BENCH_B_ENV=TOLVANE_POSTGRES_PREPARED=off.)
#   pgbench-durable, tolvane-db-durable
#              pgbench and the database mode with the server's durable
#              defaults (fsync, full_page_writes and synchronous_commit on),
#              set on the same throwaway server for these rows alone
#   tolvane-db-retention
#              the database mode while its retention task deletes a backlog
#              of BENCH_RETENTION_ROWS (2000000) expired de-duplication pairs
#   tolvane-db-2x
#              two instances on one database, each driven by a wrk of its own
#              with half the connections; req/s is their sum, and any answer
#              other than 200 fails the run
# wrk (the request stream of webhook.lua) drives every HTTP target at each
# connection count. On a machine of 12 CPUs or more the memory-mode HTTP
# servers run on 4 CPUs and wrk (4 threads) on 8 others, so that the servers,
# not the load generator, limit the rate (the database mode, paced by its
# database, stays unconfined); a smaller machine shares every CPU between
# them, wrk with 2 threads. Every cell runs BENCH_RUNS times against a freshly
# started server (and a freshly created database); the runs of all targets are
# interleaved so that a slow spell of the machine hits every target alike.
# The database rows use a throwaway, non-durable server (fsync off), started
# by scripts/with-postgres around this script, so that they measure the work
# of the statements rather than the disk. Prints the median requests/s with
# the spread (min-max), median p50/p99 latency, and the ratios of the medians
# with the range of the per-run ratios.
#
# Usage: bench/run.sh [path/to/tolvane]   (default: build/tolvane)
# Knobs: BENCH_DURATION (seconds per run, 10), BENCH_RUNS (3), BENCH_QUICK=1
#        (2-s runs, no warm-up), BENCH_CONNECTIONS ("16 64 256"), BENCH_USERS
#        (100000), BENCH_PG_POOL (20), BENCH_WARMUP (seconds before each
#        measured run, 1), BENCH_TARGETS (subset of the five names above),
#        BENCH_THREADS (wrk and pgbench threads), BENCH_SERVER_CPUS and
#        BENCH_CLIENT_CPUS (taskset CPU lists for the HTTP servers and for wrk;
#        set either, even empty, to replace the default split), BENCH_REDIS_PORT
#        (starts a throwaway redis-server on that loopback port for the run,
#        for the shared rate limit: e.g. BENCH_B_ENV=
#        "TOLVANE_RATE_LIMIT_REDIS_URL=redis://127.0.0.1:<port>"). Unconfined,
#        wrk with 2 threads bounds the nginx row as much as nginx does. The
#        CPU column (server CPU time per request) compares the servers' cost
#        whatever limits the rate.
set -euo pipefail
export LC_ALL=C

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"
binary="${1:-$repo/build/tolvane}"
case "$binary" in /*) ;; *) binary="$PWD/$binary" ;; esac

quick="${BENCH_QUICK:-0}"
if [[ "$quick" == 1 ]]; then
  duration="${BENCH_DURATION:-2}"
  warmup="${BENCH_WARMUP:-0}"
else
  duration="${BENCH_DURATION:-10}"
  warmup="${BENCH_WARMUP:-1}"
fi
duration="${duration%s}"
warmup="${warmup%s}"
runs="${BENCH_RUNS:-3}"
connections="${BENCH_CONNECTIONS:-16 64 256}"
users="${BENCH_USERS:-100000}"
pool="${BENCH_PG_POOL:-20}"
b_binary="${BENCH_B_BINARY:-}"
[[ -z "$b_binary" || "$b_binary" == /* ]] || b_binary="$PWD/$b_binary"
read -r -a a_env <<<"${BENCH_A_ENV:-}"
read -r -a b_env <<<"${BENCH_B_ENV:-}"
default_targets="nginx go tolvane pgbench tolvane-db pgbench-durable tolvane-db-durable"
default_targets+=" tolvane-db-retention tolvane-db-2x"
if [[ -n "${BENCH_B_BINARY:-}${BENCH_B_ENV:-}" ]]; then
  default_targets="nginx go tolvane tolvane-b pgbench tolvane-db tolvane-db-b"
fi
retention_rows="${BENCH_RETENTION_ROWS:-2000000}"
targets="${BENCH_TARGETS:-$default_targets}"
default_split=0
if [[ -z "${BENCH_SERVER_CPUS+set}${BENCH_CLIENT_CPUS+set}" ]] && (($(nproc) >= 12)); then
  default_split=1
  server_cpus=0-3
  client_cpus=4-11
  threads="${BENCH_THREADS:-4}"
else
  server_cpus="${BENCH_SERVER_CPUS:-}"
  client_cpus="${BENCH_CLIENT_CPUS:-}"
  threads="${BENCH_THREADS:-2}"
fi
webhook_path="/api/v1/customer-service/webhook"
export BENCH_USERS="$users"

die() {
  echo "bench: $*" >&2
  exit 1
}
note() { echo "$*"; }
wanted() { [[ " $targets " == *" $1 "* ]]; }

# The targets that need the PostgreSQL server, in the order the summary lists them.
db_targets="pgbench tolvane-db tolvane-db-b pgbench-durable tolvane-db-durable tolvane-db-retention"
db_targets+=" tolvane-db-2x"

db_wanted() {
  local t
  for t in $db_targets; do
    wanted "$t" && return 0
  done
  return 1
}

for n in "$duration" "$runs" "$users" "$pool"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || die "BENCH_DURATION, BENCH_RUNS, BENCH_USERS and BENCH_PG_POOL must be positive integers"
done
[[ "$warmup" =~ ^[0-9]+$ ]] || die "BENCH_WARMUP must be a whole number of seconds"
[[ -x "$binary" ]] || die "no executable at $binary; run 'make build' first"
[[ -z "$b_binary" || -x "$b_binary" ]] || die "no executable at BENCH_B_BINARY=$b_binary"
command -v wrk >/dev/null 2>&1 || die "wrk is not installed; run 'make bench-deps'"
command -v curl >/dev/null 2>&1 || die "curl is not installed; run 'make bench-deps'"

# The database rows run inside scripts/with-postgres, which starts a throwaway
# server around this script and removes it afterwards.
if db_wanted && [[ -z "${BENCH_UNDER_PG:-}" ]] &&
  [[ -x "$repo/scripts/with-postgres" ]]; then
  export BENCH_UNDER_PG=1
  exec "$repo/scripts/with-postgres" "$0" "$binary"
fi

work="$(mktemp -d /tmp/tolvane-bench.XXXXXX)"
chmod 755 "$work"
results="$work/results.tsv"
: >"$results"

# Processes this script started, stopped on exit whatever happens.
declare -A running=()
pg_ctl_cmd=""
cleanup() {
  local pid
  for pid in "${!running[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${!running[@]}"; do
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  done
  if [[ -n "$pg_ctl_cmd" ]]; then
    $pg_ctl_cmd -m fast -w -t 30 stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The store of the shared rate limit, when a run asks for one: nothing kept
# on disk, stopped with the rest.
if [[ -n "${BENCH_REDIS_PORT:-}" ]]; then
  [[ "$BENCH_REDIS_PORT" =~ ^[0-9]+$ ]] || die "BENCH_REDIS_PORT must be a port number"
  command -v redis-server >/dev/null 2>&1 || die "redis-server is not installed; run 'make deps'"
  redis-server --port "$BENCH_REDIS_PORT" --bind 127.0.0.1 --save "" --appendonly no \
    --dir "$work" --daemonize no --loglevel warning >"$work/redis.log" 2>&1 &
  running[$!]=1
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$BENCH_REDIS_PORT") 2>/dev/null && break
    sleep 0.05
  done
  (exec 3<>"/dev/tcp/127.0.0.1/$BENCH_REDIS_PORT") 2>/dev/null ||
    die "redis-server did not start on port $BENCH_REDIS_PORT (see $work/redis.log)"
fi

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A loopback port that nothing answers on, below the kernel's range of
# ephemeral ports so that no client connection holds it.
free_port() {
  local lo=10000 hi=60000 eph p
  eph="$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true)"
  if [[ "$eph" =~ ^[0-9]+$ && "$eph" -gt 12000 ]]; then hi=$((eph - 1)); fi
  for _ in $(seq 1 100); do
    p=$((lo + (RANDOM * 32768 + RANDOM) % (hi - lo)))
    if ! port_open "$p"; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# Waits until `port` accepts connections; fails when `pid` exits first or
# after 30 s.
wait_port() {
  local port="$1" pid="$2"
  for _ in $(seq 1 600); do
    kill -0 "$pid" 2>/dev/null || return 1
    port_open "$port" && return 0
    sleep 0.05
  done
  return 1
}

# Stops a process started by this script: SIGTERM, then SIGKILL after 15 s.
stop_pid() {
  local pid="$1"
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 150); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "bench: pid $pid still running 15 s after SIGTERM; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  unset "running[$pid]"
}

# ---------------------------------------------------------------- servers ---

# Each start_* sets `server_pid` and `server_port`, or fails with the reason in
# `why`. The server's output goes to $work/<target>.log.
server_pid=""
server_port=""
why=""

# Command prefixes that confine a target's server and its load generator to
# their CPU sets (empty: no confinement), set by pin_for before each start.
# The default split leaves the database mode unconfined, like pgbench and the
# database server it is measured against: there the database sets the pace.
server_pin=()
client_pin=()
pin_for() {
  server_pin=()
  client_pin=()
  [[ "$default_split" == 1 && "$1" == tolvane-db* ]] && return 0
  [[ -n "$server_cpus" ]] && server_pin=(taskset -c "$server_cpus")
  [[ -n "$client_cpus" ]] && client_pin=(taskset -c "$client_cpus")
  return 0
}

launch() {  # launch <log> <command...>: runs it in the background
  local log="$1"
  shift
  "${server_pin[@]}" "$@" >"$log" 2>&1 &
  server_pid=$!
  running[$server_pid]=1
}

start_nginx() {
  local dir="$work/nginx" user_line=""
  mkdir -p "$dir"
  server_port="$(free_port)" || { why="no free port"; return 1; }
  [[ "$(id -u)" -eq 0 ]] && user_line="user root;"
  sed -e "s|@PREFIX@|$dir|g" -e "s|@PORT@|$server_port|g" -e "s|@USER@|$user_line|" \
    -e "s|@WORKERS@|auto|" "$here/nginx.conf" >"$dir/nginx.conf"
  launch "$work/nginx.log" nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf"
  if ! wait_port "$server_port" "$server_pid"; then
    why="nginx did not start: $(tail -n 3 "$dir/error.log" "$work/nginx.log" 2>/dev/null | tr '\n' ' ')"
    stop_pid "$server_pid"
    return 1
  fi
}

gobaseline=""
build_go() {
  local dir="$work/go"
  mkdir -p "$dir"
  (cd "$here/gobaseline" && env GOCACHE="$dir/cache" GOPATH="$dir/path" GOPROXY=off GOFLAGS= \
    GO111MODULE=on go build -o "$dir/gobaseline" .) >"$dir/build.log" 2>&1 || return 1
  gobaseline="$dir/gobaseline"
}

start_go() {
  server_port="$(free_port)" || { why="no free port"; return 1; }
  launch "$work/go.log" "$gobaseline" -addr "127.0.0.1:$server_port"
  if ! wait_port "$server_port" "$server_pid"; then
    why="gobaseline did not start: $(tail -n 3 "$work/go.log" | tr '\n' ' ')"
    stop_pid "$server_pid"
    return 1
  fi
}

# start_tolvane <variant> [dsn [settings...]]: memory mode, or database mode on
# the given database with the extra settings; variant "a" is the binary under
# test, "b" the second of an A/B run.
start_tolvane() {
  local variant="$1" dsn="${2:-}"
  shift
  [[ $# -gt 0 ]] && shift
  local log="$work/tolvane${dsn:+-db}${log_suffix:-}.log" bin="$binary"
  [[ "$variant" == b ]] && log="${log%.log}-b.log"
  server_port="$(free_port)" || { why="no free port"; return 1; }
  local -a envs=("TOLVANE_ADDR=127.0.0.1:$server_port" "$@")
  if [[ -n "$dsn" ]]; then
    envs+=(TOLVANE_POSTGRES_ENABLED=true "TOLVANE_POSTGRES_DSN=$dsn"
      "TOLVANE_POSTGRES_MIGRATION_DIR=$repo/db/migration"
      "TOLVANE_POSTGRES_MAX_OPEN_CONNS=$pool" "TOLVANE_POSTGRES_MAX_IDLE_CONNS=$pool")
  fi
  if [[ "$variant" == b ]]; then
    [[ -n "$b_binary" ]] && bin="$b_binary"
    envs+=("${b_env[@]}")
  else
    envs+=("${a_env[@]}")
  fi
  launch "$log" env -i PATH="$PATH" "${envs[@]}" "$bin"
  if ! wait_port "$server_port" "$server_pid"; then
    why="$(grep -o '"error":"[^"]*"' "$log" | tail -n 1 | sed 's/^"error":"//; s/"$//')"
    [[ -n "$why" ]] || why="service did not start: $(tail -n 2 "$log" | tr '\n' ' ')"
    stop_pid "$server_pid"
    return 1
  fi
}

# ------------------------------------------------------------- PostgreSQL ---

# The database rows run against a throwaway server: the one that
# scripts/with-postgres starts around this script (it passes its connection
# string in TOLVANE_TEST_POSTGRES_DSN), or, without that script, one of our own
# with the same settings. pg_base is the connection string without a database.
pg_base=""
pg_source=""
pg_bin=""
pg_dir="$work/pg"
as_pg=()  # command prefix that runs a program as the server's OS user

# Settings of a disposable server, as scripts/with-postgres sets them.
pg_gucs=(fsync=off synchronous_commit=off full_page_writes=off max_connections=300)

use_postgres() {
  if [[ -n "${TOLVANE_TEST_POSTGRES_DSN:-}" ]]; then
    # shellcheck disable=SC2001  # any dbname=..., not one fixed text
    pg_base="$(echo "$TOLVANE_TEST_POSTGRES_DSN" | sed 's/dbname=[^ ]*//')"
    pg_source="scripts/with-postgres"
    return 0
  fi
  if [[ -n "${BENCH_UNDER_PG:-}" ]]; then
    why="scripts/with-postgres could not start a server"
    return 1
  fi
  start_postgres || return 1
  pg_source="own server"
}

find_pg_bin() {
  local d best=""
  for d in /usr/lib/postgresql/*/bin; do
    [[ -x "$d/initdb" && -x "$d/pg_ctl" ]] && best="$d"
  done
  [[ -n "$best" ]] || return 1
  pg_bin="$best"
}

# Starts a throwaway server on a free loopback port with trust authentication.
start_postgres() {
  find_pg_bin || { why="no PostgreSQL server under /usr/lib/postgresql; run 'make bench-deps'"; return 1; }
  command -v pgbench >/dev/null 2>&1 || { why="pgbench is not installed"; return 1; }
  command -v psql >/dev/null 2>&1 || { why="psql is not installed"; return 1; }
  mkdir -p "$pg_dir/sock"
  if [[ "$(id -u)" -eq 0 ]]; then
    id postgres >/dev/null 2>&1 || { why="running as root without a postgres user"; return 1; }
    chown -R postgres: "$pg_dir"
    as_pg=(runuser -u postgres --)
  fi
  if ! "${as_pg[@]}" "$pg_bin/initdb" -D "$pg_dir/data" -A trust -U postgres -E UTF8 \
    --locale=C --no-sync >"$work/initdb.log" 2>&1; then
    why="initdb failed: $(tail -n 2 "$work/initdb.log" | tr '\n' ' ')"
    return 1
  fi
  pg_ctl_cmd="${as_pg[*]} $pg_bin/pg_ctl -D $pg_dir/data"
  local attempt opts port g
  for attempt in 1 2 3 4 5; do
    port="$(free_port)" || { why="no free port"; return 1; }
    opts="-p $port -k $pg_dir/sock -c listen_addresses=127.0.0.1"
    for g in "${pg_gucs[@]}"; do opts+=" -c $g"; done
    if "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/log" -w -t 60 -o "$opts" \
      start >"$work/pg_ctl.log" 2>&1; then
      pg_base="host=127.0.0.1 port=$port user=postgres sslmode=disable"
      return 0
    fi
    why="the server did not start: $(tail -n 3 "$pg_dir/log" 2>/dev/null | tr '\n' ' ')"
    [[ "$why" == *"in use"* ]] || break
    echo "  postgres: port $port was taken (attempt $attempt); trying another" >&2
  done
  return 1
}

psql_do() {  # psql_do <database> <psql args...>
  local db="$1"
  shift
  PGOPTIONS="-c client_min_messages=warning" psql -X -q -v ON_ERROR_STOP=1 "$pg_base dbname=$db" "$@"
}

# An empty database "bench"; with "migrate", the schema applied file by file
# in name order, each in one transaction, as the service applies it.
reset_db() {
  psql_do postgres -c "DROP DATABASE IF EXISTS bench" -c "CREATE DATABASE bench" >/dev/null
  [[ "${1:-}" == migrate ]] || return 0
  local f
  for f in "$repo"/db/migration/*.up.sql; do
    [[ -f "$f" ]] || continue
    psql_do bench --single-transaction -f "$f" >/dev/null
  done
}

pg_dsn() { echo "$pg_base dbname=bench"; }

# pg_durable on|off: the server's durable defaults, or the throwaway
# settings, for the rows that follow (all three are reloadable).
pg_durable_now=off
pg_durable() {
  [[ "$1" == "$pg_durable_now" ]] && return 0
  if [[ "$1" == on ]]; then
    psql_do postgres -c "ALTER SYSTEM SET fsync = on" -c "ALTER SYSTEM SET full_page_writes = on" \
      -c "ALTER SYSTEM SET synchronous_commit = on" -c "SELECT pg_reload_conf()" >/dev/null
  else
    psql_do postgres -c "ALTER SYSTEM RESET fsync" -c "ALTER SYSTEM RESET full_page_writes" \
      -c "ALTER SYSTEM RESET synchronous_commit" -c "SELECT pg_reload_conf()" >/dev/null
  fi
  # A new setting reaches every new session once the reload has gone through.
  sleep 0.5
  pg_durable_now="$1"
  # A setting given on the server's command line beats ALTER SYSTEM.
  [[ "$(psql_do postgres -At -c 'SHOW fsync')" == "$1" ]]
}

# Expired de-duplication pairs for the retention task to delete: two days old,
# past the one-day retention the retention row runs with.
fill_backlog() {
  psql_do bench -c "INSERT INTO cs_message_dedup(channel, message_id, created_at) \
    SELECT 'backlog', 'old-' || g, now() - interval '2 days' FROM generate_series(1, $retention_rows) g" \
    -c "VACUUM ANALYZE cs_message_dedup" >/dev/null
}
retention_env=(TOLVANE_POSTGRES_DEDUP_RETENTION_SEC=86400)

# ----------------------------------------------------------------- drivers ---

# Lines of "key=value" from the bench-result line of wrk, as a shell-safe
# record "rps p50 p99 non2xx errors".
wrk_result() {
  sed -n 's/^bench-result //p' "$1" | tr ' ' '\n' | awk -F= '
    { v[$1] = $2 }
    END { if (v["rps"] == "") exit 1; print v["rps"], v["p50_ms"], v["p99_ms"], v["non2xx"], v["errors"] }'
}

# CPU time (clock ticks, user + system) used so far by process `1` and its
# children (nginx's workers), those that are still running.
cpu_ticks() {
  local pid t=0 v
  for pid in "$1" $(pgrep -P "$1" 2>/dev/null || true); do
    v="$(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || true)"
    [[ -n "$v" ]] && t=$((t + v))
  done
  echo "$t"
}
clock_ticks="$(getconf CLK_TCK)"

# On a virtual machine the host may take CPU time from every target at once
# ("steal" in /proc/stat); a run during which it took much measures the host
# more than the servers. steal_mark prints the machine's stolen ticks and the
# ticks its CPUs wanted (busy or stolen; idle and I/O wait left out, so that
# idle CPUs do not water the share down) so far; steal_since prints the stolen
# share of the wanted ticks since a mark, in per cent, and logs it for the
# summary under the run's label.
steal_mark() {
  awk '/^cpu / { print $9, $2 + $3 + $4 + $7 + $8 + $9; exit }' /proc/stat 2>/dev/null ||
    echo "0 0"
}
steal_since() {  # steal_since <mark> <label>
  local pct
  pct="$(awk -v a="$1" -v b="$(steal_mark)" 'BEGIN { split(a, x, " "); split(b, y, " "); d = y[2] - x[2]
    if (d > 0) printf "%.1f", 100 * (y[1] - x[1]) / d; else print "nan" }')"
  printf '%s\t%s\n' "$2" "$pct" >>"$steal_log"
  echo "$pct"
}
steal_log="$work/steal.tsv"
: >"$steal_log"

# run_wrk <target> <conns> <run> <port>: a warm-up, then the measured run.
run_wrk() {
  local target="$1" conns="$2" run="$3" port="$4" out="$work/wrk.out"
  local url="http://127.0.0.1:$port$webhook_path"
  if [[ "$warmup" -gt 0 ]]; then
    "${client_pin[@]}" wrk -t"$threads" -c"$conns" -d"${warmup}s" --timeout 10s -s "$here/webhook.lua" "$url" \
      >/dev/null 2>&1 || true
  fi
  local ticks0 ticks1 mark0 steal
  ticks0="$(cpu_ticks "$server_pid")"
  mark0="$(steal_mark)"
  if ! "${client_pin[@]}" wrk -t"$threads" -c"$conns" -d"${duration}s" --timeout 10s --latency \
    -s "$here/webhook.lua" "$url" >"$out" 2>&1; then
    echo "bench: wrk failed against $target:" >&2
    cat "$out" >&2
    return 1
  fi
  ticks1="$(cpu_ticks "$server_pid")"
  steal="$(steal_since "$mark0" "$target c=$conns run $run")"
  local rec requests cpu
  rec="$(wrk_result "$out")" || { echo "bench: no result from wrk against $target" >&2; cat "$out" >&2; return 1; }
  # The server's CPU time per answered request, in microseconds: what the
  # request costs the server, whichever side of the load generator limits
  # the rate.
  requests="$(sed -n 's/^bench-result requests=\([0-9]*\).*/\1/p' "$out")"
  cpu="$(awk -v t=$((ticks1 - ticks0)) -v hz="$clock_ticks" -v n="${requests:-0}" \
    'BEGIN { if (n > 0) printf "%.1f", t / hz * 1e6 / n; else print "nan" }')"
  printf '%s\t%s\t%s\t%s\t%s\n' "$target" "$conns" "$run" "${rec// /$'\t'}" "$cpu" >>"$results"
  # shellcheck disable=SC2086  # the record's fields fill the format
  printf '  %-10s c=%-4s run %s: %s req/s, p50 %s ms, p99 %s ms, non-2xx %s, socket errors %s, server CPU %s us/request, steal %s %%\n' \
    "$target" "$conns" "$run" $rec "$cpu" "$steal"
}

# Percentile p (0-100) of the numbers on standard input, nearest rank.
percentile() {
  sort -n | awk -v p="$1" '{ v[NR] = $1 } END {
    if (NR == 0) { print "nan"; exit }
    i = int(p / 100 * NR + 0.999999); if (i < 1) i = 1; if (i > NR) i = NR; print v[i] }'
}

# run_pgbench <run> [label]: a warm-up, then the measured run on a fresh
# database; label pgbench-durable runs it on the durable settings.
run_pgbench() {
  local run="$1" label="${2:-pgbench}" dir="$work/pgbench" out="$work/pgbench.out"
  rm -rf "$dir"
  mkdir -p "$dir"
  if [[ "$label" == pgbench-durable ]]; then pg_durable on; else pg_durable off; fi
  reset_db migrate
  local -a args=(-n -M prepared -c "$pool" -j "$threads" -D "users=$users" -f "$here/turn.pgbench")
  if [[ "$warmup" -gt 0 ]]; then
    pgbench "${args[@]}" -T "$warmup" "$(pg_dsn)" >/dev/null 2>&1 || true
  fi
  local mark0 steal
  mark0="$(steal_mark)"
  if ! (cd "$dir" && pgbench "${args[@]}" -T "$duration" -l --log-prefix="$dir/tx" "$(pg_dsn)") \
    >"$out" 2>&1; then
    echo "bench: pgbench failed:" >&2
    cat "$out" >&2
    return 1
  fi
  steal="$(steal_since "$mark0" "$label c=$pool run $run")"
  local tps failed aborted p50 p99
  tps="$(sed -n 's/^tps = \([0-9.]*\) (without initial connection time)$/\1/p' "$out")"
  failed="$(sed -n 's/^number of failed transactions: \([0-9]*\).*/\1/p' "$out")"
  aborted="$(grep -c 'aborted in command' "$out" || true)"
  [[ -n "$tps" ]] || { echo "bench: no tps from pgbench:" >&2; cat "$out" >&2; return 1; }
  # Column 3 of the per-transaction log is the latency in microseconds.
  p50="$(cat "$dir"/tx.* | awk '{ print $3 / 1000 }' | percentile 50)"
  p99="$(cat "$dir"/tx.* | awk '{ print $3 / 1000 }' | percentile 99)"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$label" "$pool" "$run" "$tps" "$p50" "$p99" \
    "${failed:-0}" "$aborted" nan >>"$results"
  printf '  %-10s c=%-4s run %s: %s tx/s, p50 %s ms, p99 %s ms, failed %s, aborted clients %s, steal %s %%\n' \
    "$label" "$pool" "$run" "$tps" "$p50" "$p99" "${failed:-0}" "$aborted" "$steal"
}

# check_mix <target> <port>: one connection in order through the request cycle;
# every answer must be 200 and, for the real services, one in ten a handoff.
check_mix() {
  local target="$1" port="$2" out="$work/check.out"
  local url="http://127.0.0.1:$port$webhook_path"
  BENCH_CHECK=1 wrk -t1 -c1 -d1s -s "$here/webhook.lua" "$url" >"$out" 2>&1 || true
  local line
  line="$(sed -n 's/^bench-mix //p' "$out")"
  if [[ -z "$line" ]]; then
    why="no answers: $(tr '\n' ' ' <"$out")"
    return 1
  fi
  local answers ok handoffs
  read -r answers ok handoffs < <(echo "$line" | tr ' ' '\n' | awk -F= '
    { v[$1] = $2 } END { print v["answers"], v["ok"], v["handoff"] }')
  local sample
  sample="$(curl -s -X POST -H 'Content-Type: application/json' -H 'X-Forwarded-For: 198.18.255.255' \
    --data '{"channel":"web","open_id":"u-check","message_id":"m-check","content":"我要退款","content_type":"text"}' \
    "$url" || true)"
  if [[ "$answers" -eq 0 || "$ok" -ne "$answers" ]]; then
    why="$((answers - ok)) of $answers check answers were not 200 (e.g. $sample)"
    return 1
  fi
  local pct
  pct="$(awk -v h="$handoffs" -v n="$answers" 'BEGIN { printf "%.1f", 100 * h / n }')"
  note "  mix check $target: $answers answers in order, all 200, $pct % handoff; a refund message answers $sample"
  if [[ "$target" != nginx ]] && ! awk -v p="$pct" 'BEGIN { exit !(p >= 8 && p <= 12) }'; then
    why="the handoff share is $pct %, not about 10 %"
    return 1
  fi
}

# ----------------------------------------------------------------- summary ---

median_of() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) { print ""; exit }
  if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Median of column `col` of the rows of target/conns.
stat() {
  local target="$1" conns="$2" col="$3"
  awk -F'\t' -v t="$target" -v c="$conns" -v k="$col" '$1 == t && $2 == c { print $k }' "$results" |
    median_of
}
minmax() {
  awk -F'\t' -v t="$1" -v c="$2" '$1 == t && $2 == c {
      if (n == 0 || $4 < lo) lo = $4; if (n == 0 || $4 > hi) hi = $4; n++ }
    END { if (n) printf "%.0f-%.0f", lo, hi }' "$results"
}
total() {
  awk -F'\t' -v t="$1" -v c="$2" -v k="$3" '$1 == t && $2 == c { s += $k } END { print s + 0 }' \
    "$results"
}
ratio() {  # ratio <a> <b>: a/b, or n/a
  if [[ -z "$1" || -z "$2" ]]; then
    echo "n/a"
  else
    awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }'
  fi
}

# paired <a> <conns a> <b> <conns b>: the range of the per-run ratios a/b. The
# runs of one round are close in time, so these show how far the machine's
# noise moves the ratio.
paired() {
  awk -F'\t' -v a="$1" -v ca="$2" -v b="$3" -v cb="$4" '
    $1 == a && $2 == ca { x[$3] = $4 }
    $1 == b && $2 == cb { y[$3] = $4 }
    END {
      n = 0
      for (r in x) if ((r in y) && y[r] > 0) {
        q = x[r] / y[r]; if (n == 0 || q < lo) lo = q; if (n == 0 || q > hi) hi = q; n++ }
      if (n) printf " (per run %.3f-%.3f)", lo, hi
    }' "$results"
}

print_summary() {
  echo
  echo "== results: median of $runs runs of ${duration} s; spread is min-max of req/s =="
  printf '%-20s %6s %12s %19s %9s %9s %10s %11s\n' target conns "req/s" "spread" "p50 ms" "p99 ms" \
    "errors" "CPU us/req"
  local target conns n
  for target in nginx go tolvane tolvane-b $db_targets; do
    for conns in $connections $pool; do
      n="$(awk -F'\t' -v t="$target" -v c="$conns" '$1 == t && $2 == c' "$results" | wc -l)"
      [[ "$n" -gt 0 ]] || continue
      printf '%-20s %6s %12.0f %19s %9.3f %9.3f %10s %11s\n' "$target" "$conns" \
        "$(stat "$target" "$conns" 4)" "$(minmax "$target" "$conns")" \
        "$(stat "$target" "$conns" 5)" "$(stat "$target" "$conns" 6)" \
        "$(($(total "$target" "$conns" 7) + $(total "$target" "$conns" 8)))" \
        "$(stat "$target" "$conns" 9)"
    done
  done
  echo "(errors: non-2xx answers plus socket errors for wrk; failed transactions plus aborted clients for pgbench;"
  echo " CPU: the server process's CPU time per request, its database server's not included)"
  echo
  echo "== ratios of median req/s =="
  local pg
  pg="$(stat pgbench "$pool" 4)"
  for conns in $connections; do
    printf 'c=%-4s tolvane/nginx %s%s   tolvane/go %s%s   tolvane-db/pgbench(c=%s) %s%s\n' "$conns" \
      "$(ratio "$(stat tolvane "$conns" 4)" "$(stat nginx "$conns" 4)")" \
      "$(paired tolvane "$conns" nginx "$conns")" \
      "$(ratio "$(stat tolvane "$conns" 4)" "$(stat go "$conns" 4)")" \
      "$(paired tolvane "$conns" go "$conns")" "$pool" \
      "$(ratio "$(stat tolvane-db "$conns" 4)" "$pg")" \
      "$(paired tolvane-db "$conns" pgbench "$pool")"
  done
  if grep -q '^tolvane-db-durable\|^tolvane-db-retention\|^tolvane-db-2x' "$results"; then
    local pgd
    pgd="$(stat pgbench-durable "$pool" 4)"
    for conns in $connections; do
      printf 'c=%-4s durable tolvane-db/pgbench(c=%s) %s%s   retention/tolvane-db %s   2x/tolvane-db %s\n' \
        "$conns" "$pool" "$(ratio "$(stat tolvane-db-durable "$conns" 4)" "$pgd")" \
        "$(paired tolvane-db-durable "$conns" pgbench-durable "$pool")" \
        "$(ratio "$(stat tolvane-db-retention "$conns" 4)" "$(stat tolvane-db "$conns" 4)")" \
        "$(ratio "$(stat tolvane-db-2x "$conns" 4)" "$(stat tolvane-db "$conns" 4)")"
    done
  fi
  if grep -q '^tolvane-b\|^tolvane-db-b' "$results"; then
    echo
    echo "== A/B: B over A (${b_binary:-the same binary}${BENCH_B_ENV:+ with $BENCH_B_ENV}${BENCH_A_ENV:+; A with $BENCH_A_ENV}) =="
    local m
    for m in "" -db; do
      grep -q "^tolvane$m-b"$'\t' "$results" || continue
      for conns in $connections; do
        printf 'c=%-4s tolvane%s: req/s %s%s   CPU us/req %s   p99 %s\n' "$conns" "$m" \
          "$(ratio "$(stat "tolvane$m-b" "$conns" 4)" "$(stat "tolvane$m" "$conns" 4)")" \
          "$(paired "tolvane$m-b" "$conns" "tolvane$m" "$conns")" \
          "$(ratio "$(stat "tolvane$m-b" "$conns" 9)" "$(stat "tolvane$m" "$conns" 9)")" \
          "$(ratio "$(stat "tolvane$m-b" "$conns" 6)" "$(stat "tolvane$m" "$conns" 6)")"
      done
    done
  fi
  echo
  echo "== CPU per request, Go baseline over tolvane (how many of tolvane's requests one of Go's costs) =="
  for conns in $connections; do
    printf 'c=%-4s go/tolvane %s   nginx/tolvane %s\n' "$conns" \
      "$(ratio "$(stat go "$conns" 9)" "$(stat tolvane "$conns" 9)")" \
      "$(ratio "$(stat nginx "$conns" 9)" "$(stat tolvane "$conns" 9)")"
  done
  echo
  echo "== steal: the host's share of the CPU time this machine's CPUs wanted, per measured run =="
  awk -F'\t' '$2 != "nan" { n++; v = $2 + 0; if (n == 1 || v < lo) lo = v
      if (n == 1 || v > hi) { hi = v; at = $1 }; if (v >= 10) over++ }
    END { if (n == 0) { print "not measured"; exit }
      printf "%.1f-%.1f %% per run (most in %s); %d of %d runs at 10 %% or more%s\n", lo, hi, at,
        over, n, over ? ": the host held the CPUs back in them; compare their figures with care" : "" }' \
    "$steal_log"
}

# -------------------------------------------------------------------- main ---

echo "== tolvane webhook benchmark, $(date -u +%Y-%m-%dT%H:%M:%SZ) =="
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "service: $binary ($(git -C "$repo" describe --always --dirty 2>/dev/null || echo "no git"))"
echo "runs: $runs x ${duration} s per cell, warm-up ${warmup} s, wrk $threads threads at c=$connections;"
echo "      $users users, PostgreSQL pool and pgbench clients $pool"
if [[ "$default_split" == 1 ]]; then
  echo "CPUs: servers $server_cpus, wrk $client_cpus (database mode: any)"
else
  echo "CPUs: servers ${server_cpus:-any}, wrk ${client_cpus:-any}"
fi

# Which targets can run.
declare -A skip=()
if wanted nginx && ! command -v nginx >/dev/null 2>&1; then
  skip[nginx]="nginx is not installed; run 'make bench-deps'"
fi
if wanted go; then
  if ! command -v go >/dev/null 2>&1; then
    skip[go]="go is not installed; run 'make bench-deps'"
  elif ! build_go; then
    skip[go]="go build failed: $(tail -n 3 "$work/go/build.log" | tr '\n' ' ')"
  fi
fi
if db_wanted; then
  if use_postgres; then
    echo "PostgreSQL: $(psql_do postgres -At -c 'SHOW server_version') ($pg_source), fsync" \
      "$(psql_do postgres -At -c 'SHOW fsync'), synchronous_commit" \
      "$(psql_do postgres -At -c 'SHOW synchronous_commit')"
    if { wanted pgbench-durable || wanted tolvane-db-durable; } && ! pg_durable on; then
      skip[pgbench-durable]="the server's fsync cannot be turned on (set on its command line)"
      skip[tolvane-db-durable]="${skip[pgbench-durable]}"
    fi
    pg_durable off || true
  else
    for t in $db_targets; do
      skip[$t]="$why"
    done
  fi
fi

# Starts target; on failure records why and returns 1. A port that turns out
# to be taken after the probe (another program bound it meanwhile) is retried
# with another one.
start_target() {
  local attempt
  for attempt in 1 2 3 4 5; do
    start_target_once "$1" && return 0
    [[ "$why" == *"in use"* ]] || return 1
    echo "  $1: port $server_port was taken (attempt $attempt); trying another" >&2
  done
  return 1
}

start_target_once() {
  pin_for "$1"
  case "$1" in
    nginx) start_nginx ;;
    go) start_go ;;
    tolvane) start_tolvane a ;;
    tolvane-b) start_tolvane b ;;
    tolvane-db)
      pg_durable off
      reset_db
      start_tolvane a "$(pg_dsn)"
      ;;
    tolvane-db-b)
      pg_durable off
      reset_db
      start_tolvane b "$(pg_dsn)"
      ;;
    tolvane-db-durable)
      pg_durable on || { why="the server's fsync cannot be turned on (set on its command line)"; return 1; }
      reset_db
      start_tolvane a "$(pg_dsn)"
      ;;
    tolvane-db-retention)
      # The service makes the schema, then stops while the backlog is filled,
      # and starts again with the retention set.
      pg_durable off
      reset_db
      start_tolvane a "$(pg_dsn)" || return 1
      stop_pid "$server_pid"
      fill_backlog
      start_tolvane a "$(pg_dsn)" "${retention_env[@]}"
      ;;
    tolvane-db-2x)
      pg_durable off
      reset_db
      log_suffix=-1 start_tolvane a "$(pg_dsn)" || return 1
      pair_pid="$server_pid"
      pair_port="$server_port"
      log_suffix=-2 start_tolvane a "$(pg_dsn)" || { stop_pid "$pair_pid"; pair_pid=""; return 1; }
      ;;
  esac
}

# The first instance of tolvane-db-2x; stop_target stops both.
pair_pid=""
pair_port=""
stop_target() {
  stop_pid "$server_pid"
  if [[ -n "$pair_pid" ]]; then
    stop_pid "$pair_pid"
    pair_pid=""
  fi
}

# run_wrk_pair <conns> <run>: tolvane-db-2x's run, a wrk of half the
# connections against each instance at once; the row sums their requests,
# errors and CPU and keeps the slower p50 and p99.
run_wrk_pair() {
  local conns="$1" run="$2" half=$(( $1 / 2 > 0 ? $1 / 2 : 1 ))
  local url1="http://127.0.0.1:$pair_port$webhook_path" url2="http://127.0.0.1:$server_port$webhook_path"
  if [[ "$warmup" -gt 0 ]]; then
    wrk -t"$threads" -c"$half" -d"${warmup}s" --timeout 10s -s "$here/webhook.lua" "$url1" >/dev/null 2>&1 &
    local w0=$!
    wrk -t"$threads" -c"$half" -d"${warmup}s" --timeout 10s -s "$here/webhook.lua" "$url2" >/dev/null 2>&1 || true
    # That wrk alone: a bare wait would also wait for the servers, which run
    # in the background of this shell.
    wait "$w0" || true
  fi
  local t0 mark0 steal
  t0=$(($(cpu_ticks "$pair_pid") + $(cpu_ticks "$server_pid")))
  mark0="$(steal_mark)"
  wrk -t"$threads" -c"$half" -d"${duration}s" --timeout 10s --latency -s "$here/webhook.lua" "$url1" \
    >"$work/wrk1.out" 2>&1 &
  local w1=$!
  wrk -t"$threads" -c"$half" -d"${duration}s" --timeout 10s --latency -s "$here/webhook.lua" "$url2" \
    >"$work/wrk2.out" 2>&1 || { echo "bench: wrk failed against tolvane-db-2x" >&2; return 1; }
  wait "$w1" || { echo "bench: wrk failed against tolvane-db-2x" >&2; return 1; }
  local t1
  t1=$(($(cpu_ticks "$pair_pid") + $(cpu_ticks "$server_pid")))
  steal="$(steal_since "$mark0" "tolvane-db-2x c=$conns run $run")"
  local r1 r2 n1 n2
  r1="$(wrk_result "$work/wrk1.out")" || { cat "$work/wrk1.out" >&2; return 1; }
  r2="$(wrk_result "$work/wrk2.out")" || { cat "$work/wrk2.out" >&2; return 1; }
  n1="$(sed -n 's/^bench-result requests=\([0-9]*\).*/\1/p' "$work/wrk1.out")"
  n2="$(sed -n 's/^bench-result requests=\([0-9]*\).*/\1/p' "$work/wrk2.out")"
  local rec
  rec="$(awk -v a="$r1" -v b="$r2" -v t=$((t1 - t0)) -v hz="$clock_ticks" -v n=$((${n1:-0} + ${n2:-0})) 'BEGIN {
    split(a, x, " "); split(b, y, " ")
    cpu = n > 0 ? sprintf("%.1f", t / hz * 1e6 / n) : "nan"
    printf "%s %s %s %d %d %s", x[1] + y[1], (x[2] > y[2] ? x[2] : y[2]), (x[3] > y[3] ? x[3] : y[3]),
      x[4] + y[4], x[5] + y[5], cpu }')"
  printf 'tolvane-db-2x\t%s\t%s\t%s\n' "$conns" "$run" "${rec// /$'\t'}" >>"$results"
  # shellcheck disable=SC2086  # the record's fields fill the format
  printf '  %-10s c=%-4s run %s: %s req/s, p50 %s ms, p99 %s ms, non-2xx %s, socket errors %s, server CPU %s us/request, steal %s %%\n' \
    tolvane-db-2x "$conns" "$run" $rec "$steal"
  local non2xx
  non2xx="$(echo "$rec" | cut -d' ' -f4)"
  if [[ "$non2xx" != 0 ]]; then
    echo "bench: two instances on one database answered $non2xx requests with other than 200" >&2
    grep -h '"level":"ERROR"' "$work"/tolvane-db-[12].log | head -n 3 >&2 || true
    return 1
  fi
}

http_targets="nginx go tolvane tolvane-b tolvane-db tolvane-db-b tolvane-db-durable"
http_targets+=" tolvane-db-retention tolvane-db-2x"

# The first start of each HTTP target checks its answers.
echo
echo "== checks =="
for target in $http_targets; do
  wanted "$target" || continue
  [[ -z "${skip[$target]:-}" ]] || continue
  if ! start_target "$target"; then
    skip[$target]="$why"
  elif ! check_mix "$target" "$server_port"; then
    skip[$target]="$why"
    stop_target
  else
    stop_target
  fi
done
if [[ -n "${skip[tolvane]:-}" ]] && wanted tolvane; then
  die "the service in memory mode cannot be benchmarked: ${skip[tolvane]}"
fi
for target in nginx go tolvane-b pgbench tolvane-db tolvane-db-b pgbench-durable $http_targets; do
  [[ -n "${skip[$target]:-}" ]] || continue
  [[ "$target" != tolvane ]] || continue
  if [[ "$target" == tolvane-db ]]; then
    note "database mode: not available (${skip[$target]})"
  else
    note "$target: not available (${skip[$target]})"
  fi
done

echo
echo "== runs =="
for run in $(seq 1 "$runs"); do
  for conns in $connections; do
    for target in $http_targets; do
      wanted "$target" || continue
      [[ -z "${skip[$target]:-}" ]] || continue
      start_target "$target" || die "$target did not start for run $run: $why"
      if [[ "$target" == tolvane-db-2x ]]; then
        run_wrk_pair "$conns" "$run" || die "run of $target failed"
      else
        run_wrk "$target" "$conns" "$run" "$server_port" || die "run of $target failed"
      fi
      if [[ "$target" == tolvane-db-retention ]]; then
        note "    retention: $(psql_do bench -At -c "SELECT $retention_rows - count(*) FROM cs_message_dedup WHERE channel = 'backlog'") of $retention_rows expired rows deleted by now"
      fi
      stop_target
    done
  done
  for target in pgbench pgbench-durable; do
    wanted "$target" || continue
    [[ -z "${skip[$target]:-}" ]] || continue
    run_pgbench "$run" "$target" || die "$target run failed"
  done
done
pg_durable off >/dev/null 2>&1 || true

print_summary
