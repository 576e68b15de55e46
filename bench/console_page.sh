#!/usr/bin/env bash
# The page-of-50 figure of the console's ticket list in database mode: makes a
# scratch database on the server of TOLVANE_TEST_POSTGRES_DSN (for example
# under scripts/with-postgres), applies db/migration, seeds TICKETS tickets
# (default 100,000: a tenth open, a tenth assigned, the rest resolved or
# closed, over three channels and twenty agents), shows the plan of each page
# statement, runs bench/console_page.pgbench for SECONDS seconds (default 10)
# on one connection and prints pgbench's per-statement latencies; then drops
# the database.
#
#   scripts/with-postgres bench/console_page.sh
set -euo pipefail
cd "$(dirname "$0")/.."
: "${TOLVANE_TEST_POSTGRES_DSN:?set it, or run under scripts/with-postgres}"
tickets=${TICKETS:-100000}
seconds=${SECONDS_TO_RUN:-10}
db="tolvane_console_bench_$$"
admin="$TOLVANE_TEST_POSTGRES_DSN"
dsn="${admin/dbname=postgres/dbname=$db}"

psql -X -q -v ON_ERROR_STOP=1 "$admin" -c "CREATE DATABASE $db"
trap 'psql -X -q "$admin" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null' EXIT
for f in db/migration/*.up.sql; do psql -X -q -v ON_ERROR_STOP=1 "$dsn" -f "$f"; done
psql -X -q -v ON_ERROR_STOP=1 "$dsn" <<SQL
INSERT INTO cs_tickets(id, session_id, priority, status, handoff_reason, assigned_to,
                       context_snapshot, resolution, created_at, resolved_at, updated_at)
SELECT 'ticket-' || lpad(n::text, 7, '0'), gen_random_uuid(), 'P' || (1 + n % 3),
       s.status, 'refund',
       CASE WHEN s.status = 'open' THEN NULL ELSE 'agent-' || (n % 20) END,
       jsonb_build_object('channel', (ARRAY['web','app','wx'])[1 + n % 3], 'open_id', 'u-' || n,
                          'content', '我要退款', 'turn_count', 1),
       CASE WHEN s.status IN ('resolved','closed') THEN 'done' END,
       to_timestamp(1767225600 + n),
       CASE WHEN s.status IN ('resolved','closed') THEN to_timestamp(1767225600 + n + 600) END,
       to_timestamp(1767225600 + n)
  FROM generate_series(1, $tickets) AS n,
       LATERAL (SELECT CASE n % 10 WHEN 0 THEN 'open' WHEN 1 THEN 'assigned'
                       WHEN 2 THEN 'resolved' ELSE 'closed' END AS status) s;
ANALYZE cs_tickets;
SQL
echo "== plans (tickets: $tickets)"
psql -X -q "$dsn" <<SQL
EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF)
SELECT id FROM cs_tickets ORDER BY created_at DESC, id COLLATE "C" DESC LIMIT 51;
EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF)
SELECT id FROM cs_tickets WHERE status = 'open'
   AND (created_at, id COLLATE "C") < (to_timestamp(1767225600 + 50000), 'ticket-0050000')
 ORDER BY created_at DESC, id COLLATE "C" DESC LIMIT 51;
EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF)
SELECT id FROM cs_tickets WHERE context_snapshot->>'channel' = 'app'
   AND (created_at, id COLLATE "C") > (to_timestamp(1767225600 + 50000), 'ticket-0050000')
 ORDER BY created_at, id COLLATE "C" LIMIT 51;
EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF)
SELECT id FROM cs_tickets WHERE assigned_to = 'agent-7' AND status = 'processing'
 ORDER BY created_at DESC, id COLLATE "C" DESC LIMIT 51;
SQL
echo "== pgbench: $seconds s, one connection"
pgbench -n -M prepared -r -c 1 -T "$seconds" -D tickets="$tickets" -f bench/console_page.pgbench "$dsn"
