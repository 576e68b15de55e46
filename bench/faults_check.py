#!/usr/bin/env python3
"""Checks of the fault runs: compares what the load drivers were answered with
what the stores hold afterwards. Each subcommand prints its figures and one
PASS or FAIL line, and exits 1 on a failure.

  load-db   --answers DIR --dsn DSN --connections N
  load-mem  --answers DIR --port P --connections N
  loss      --answers F --ready F --events F --dsn DSN --port P --driver PATH
  kill      --answers F --dsn DSN --port P --driver PATH

The database is read with psql. A committed turn writes exactly one
de-duplication row and one "message_processed" audit row (its object id is the
session id, its id equals the ticket id when the turn opened one), so per
session those two counts must agree whatever happened to the process.
"""

import argparse
import collections
import glob
import json
import os
import subprocess
import sys
import tempfile
import urllib.request

CHANNEL = "faults"


class Report:
    def __init__(self, name):
        self.name = name
        self.figures = []
        self.faults = []

    def fig(self, key, value):
        self.figures.append(f"{key}={value}")

    def expect(self, ok, what):
        if not ok:
            self.faults.append(what)

    def finish(self):
        print(f"{self.name}: " + " ".join(self.figures))
        for f in self.faults[:20]:
            print(f"  fault: {f}")
        if len(self.faults) > 20:
            print(f"  ... {len(self.faults) - 20} more")
        print(f"{'PASS' if not self.faults else 'FAIL'} {self.name}")
        return 0 if not self.faults else 1


def psql(dsn, sql):
    out = subprocess.run(["psql", "-X", "-q", "-At", "-F", "\t", "-v", "ON_ERROR_STOP=1", dsn,
                          "-c", sql], check=True, capture_output=True, text=True).stdout
    return [line.split("\t") for line in out.splitlines() if line]


class Db:
    """The rows of the fault runs' channel, read in one go."""

    def __init__(self, dsn):
        self.audits = collections.Counter(
            {r[0]: int(r[1]) for r in psql(dsn, "SELECT object_id, count(*) FROM cs_audit_logs "
                                           "WHERE object_type = 'message_processed' GROUP BY 1")})
        self.audit_ids = {r[0] for r in psql(dsn, "SELECT a.id FROM cs_audit_logs a JOIN "
                                             "cs_tickets t ON t.id = a.id")}
        self.tickets = {r[0]: r[1] for r in psql(dsn, "SELECT id, session_id FROM cs_tickets")}
        self.sessions = {r[0]: int(r[1]) for r in psql(
            dsn, f"SELECT id, turn_count FROM cs_sessions WHERE channel = '{CHANNEL}'")}
        self.dedup = {r[0]: r[1] for r in psql(
            dsn, f"SELECT message_id, session_id FROM cs_message_dedup WHERE channel = '{CHANNEL}'")}
        self.dedup_per_session = collections.Counter(self.dedup.values())

    def check_whole_turns(self, rep, tag=""):
        """No turn half-written: per session one audit row per de-duplication
        row, and every ticket with the audit row of its turn."""
        rep.fig(tag + "db_turns", sum(self.dedup_per_session.values()))
        rep.fig(tag + "db_audits", sum(self.audits.values()))
        rep.fig(tag + "db_tickets", len(self.tickets))
        for s in set(self.audits) | set(self.dedup_per_session):
            rep.expect(self.audits[s] == self.dedup_per_session[s],
                       f"session {s}: {self.dedup_per_session[s]} de-duplication rows but "
                       f"{self.audits[s]} audit rows")
            rep.expect(s in self.sessions, f"session {s} has turns but no session row")
        missing = [t for t in self.tickets if t not in self.audit_ids]
        rep.expect(not missing, f"{len(missing)} tickets without their turn's audit row, "
                                f"e.g. {missing[:3]}")

    def check_answered(self, rep, answers):
        """Every turn answered 200 (not a duplicate) is stored with its rows."""
        for a in answers:
            mid, sid = a["id"], a["session_id"]
            rep.expect(self.dedup.get(mid) == sid,
                       f"answered {mid} (session {sid}): de-duplication row "
                       f"{self.dedup.get(mid)!r}")
            rep.expect(sid in self.sessions, f"answered {mid}: no session row {sid}")
            if a["handoff"]:
                rep.expect(self.tickets.get(a["ticket_id"]) == sid,
                           f"answered handoff {mid}: ticket {a['ticket_id']} not stored")


def read_jsonl(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def http_get(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
        return r.status, json.loads(r.read())


def redeliver(driver, port, msgs):
    """Sends `msgs` again through the driver; their answers by message id."""
    if not msgs:
        return {}
    with tempfile.TemporaryDirectory() as d:
        src, dst = os.path.join(d, "in.jsonl"), os.path.join(d, "out.jsonl")
        with open(src, "w") as f:
            for m in msgs:
                f.write(json.dumps(m, ensure_ascii=False) + "\n")
        subprocess.run([sys.executable, driver, "--port", str(port), "--redeliver", src,
                        "--out", dst], check=True, timeout=300)
        return {a["id"]: a for a in read_jsonl(dst)}


def read_wrk_answers(directory):
    rows = []
    for path in glob.glob(os.path.join(directory, "answers-*.tsv")):
        with open(path) as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if len(parts) == 5:
                    rows.append({"status": int(parts[0]), "session_id": parts[1],
                                 "ticket_id": parts[2], "handoff": parts[3] == "1",
                                 "duplicate": parts[4] == "1"})
    return rows


def load_common(rep, rows):
    turns = [r for r in rows if r["status"] == 200 and not r["duplicate"]]
    bad = [r for r in rows if not 200 <= r["status"] < 300]
    rep.fig("answers", len(rows))
    rep.fig("turns_200", len(turns))
    rep.fig("handoffs", sum(1 for r in turns if r["handoff"]))
    rep.fig("non2xx", len(bad))
    rep.expect(rows, "no answer recorded")
    rep.expect(not bad, f"{len(bad)} non-2xx answers, statuses "
                        f"{sorted(collections.Counter(r['status'] for r in bad).items())}")
    dups = sum(1 for r in rows if r["duplicate"])
    rep.expect(dups == 0, f"{dups} fresh message ids answered as duplicates")
    for r in turns:
        rep.expect(r["session_id"], "a 200 answer without session id")
        rep.expect(r["handoff"] == bool(r["ticket_id"]),
                   f"handoff flag and ticket id disagree in session {r['session_id']}")
    return turns


def cmd_load_db(a):
    rep = Report("load-db")
    turns = load_common(rep, read_wrk_answers(a.answers))
    db = Db(a.dsn)
    db.check_whole_turns(rep)
    per_session = collections.Counter(r["session_id"] for r in turns)
    for s, n in per_session.items():
        rep.expect(db.audits[s] >= n, f"session {s}: {n} turns answered 200, "
                                      f"{db.audits[s]} audit rows")
        rep.expect(s in db.sessions, f"session {s} answered but not stored")
        rep.expect(db.sessions.get(s, 0) <= db.audits[s],
                   f"session {s}: turn count above its turns")
    for r in turns:
        if r["handoff"]:
            rep.expect(db.tickets.get(r["ticket_id"]) == r["session_id"],
                       f"handoff ticket {r['ticket_id']} not stored")
    # Requests still in flight when wrk stopped may have committed unanswered:
    # at most one per connection.
    extra = sum(db.audits.values()) - len(turns)
    rep.fig("unanswered_committed", extra)
    rep.expect(0 <= extra <= a.connections, f"{extra} turns stored beyond those answered")
    return rep.finish()


def cmd_load_mem(a):
    rep = Report("load-memory")
    turns = load_common(rep, read_wrk_answers(a.answers))
    tickets = {r["ticket_id"]: r["session_id"] for r in turns if r["handoff"]}
    status, stats = http_get(a.port, "/api/v1/customer-service/tickets/stats")
    rep.expect(status == 200, f"stats answered {status}")
    total, handoff_count = stats.get("total_tickets", -1), stats.get("handoff_count", -1)
    rep.fig("total_tickets", total)
    rep.fig("handoff_count", handoff_count)
    rep.expect(len(tickets) <= total <= len(tickets) + a.connections,
               f"total_tickets {total} for {len(tickets)} handoffs answered")
    rep.expect(handoff_count == total, f"handoff_count {handoff_count} != total {total}")
    rep.expect(stats.get("open", -1) == total, "tickets not all open")
    status, listed = http_get(a.port, "/api/v1/customer-service/tickets")
    items = listed.get("items", [])
    unknown = [t["id"] for t in items if t.get("id") not in tickets]
    rep.fig("listed", len(items))
    rep.expect(len(items) == min(50, total), f"{len(items)} tickets listed of {total}")
    rep.expect(len(unknown) <= total - len(tickets), f"listed tickets never answered: {unknown[:3]}")
    for tid in list(tickets)[:: max(1, len(tickets) // 50)][:50]:
        try:
            status, got = http_get(a.port, "/api/v1/customer-service/tickets/" + tid)
        except OSError as e:
            status, got = str(e), {}
        rep.expect(status == 200 and got.get("ticket", {}).get("session_id") == tickets[tid],
                   f"answered ticket {tid}: GET gave {status}")
    return rep.finish()


def cmd_loss(a):
    rep = Report("db-lost")
    answers, polls = read_jsonl(a.answers), read_jsonl(a.ready)
    ev = dict(line.split() for line in open(a.events) if line.strip())
    stopped, restarting, started = (float(ev[k]) for k in ("stopped", "restarting", "started"))
    ok = [x for x in answers if x["status"] == 200]
    failed = [x for x in answers if x["status"] == 500 and x["code"] == "CS_SYS_5001"]
    other = [x for x in answers
             if x["status"] != 200 and (x["status"] != 500 or x["code"] != "CS_SYS_5001")]
    rep.fig("requests", len(answers))
    rep.fig("ok_200", len(ok))
    rep.fig("failed_500", len(failed))
    rep.fig("other", len(other))
    rep.fig("outage_s", f"{restarting - stopped:.1f}")
    rep.expect(not other, "answers other than 200 and 500 CS_SYS_5001: " + str(sorted(
        collections.Counter((x["status"], x["code"]) for x in other).items())))
    rep.expect(failed, "no turn failed while the database was away")
    during = [p for p in polls if stopped <= p["t"] < restarting]
    rep.fig("polls_down", len(during))
    rep.expect(during, "no readiness poll while the database was away")
    for p in during:
        rep.expect(p["status"] == 503 and p["postgres"] == "DOWN",
                   f"readiness {p['status']} postgres {p['postgres']!r} while away")
    rep.expect(all(p["status"] in (200, 503) for p in polls),
               f"{sum(1 for p in polls if p['status'] not in (200, 503))} readiness polls "
               "unanswered")
    back = [p["t"] for p in polls if p["t"] >= started and p["status"] == 200]
    rep.expect(back, "readiness never 200 again after the database came back")
    if back:
        recovery = back[0] - started
        rep.fig("ready_after_s", f"{recovery:.2f}")
        rep.expect(recovery <= 5.0, f"readiness 200 only {recovery:.1f} s after the restart")
        after = [x for x in ok if x["t_sent"] >= back[0]]
        rep.fig("ok_after_recovery", len(after))
        rep.expect(after, "no 200 turn after the recovery")
    db = Db(a.dsn)
    db.check_whole_turns(rep)
    db.check_answered(rep, [x for x in ok if not x["duplicate"]])
    # A failed turn leaves nothing behind, so its redelivery is processed; a
    # commit whose acknowledgement was cut by the shutdown is the exception,
    # and then its rows are whole (checked above).
    committed = [x for x in failed if x["id"] in db.dedup]
    rep.fig("failed_but_committed", len(committed))
    if committed and a.log:
        # What the service logged for them: the commit's acknowledgement lost
        # with the server is the expected cause.
        ids = {x["id"] for x in committed}
        with open(a.log, errors="replace") as f:
            for line in f:
                try:
                    entry = json.loads(line)
                except ValueError:
                    continue
                if entry.get("message_id") in ids:
                    print(f"  failed but committed {entry['message_id']}: "
                          + " ".join(str(entry.get('error')).split()))
    # Every failure that committed, and a spread of the others.
    sample = committed + [x for x in failed if x["id"] not in db.dedup][
        :: max(1, len(failed) // 300)]
    again = redeliver(a.driver, a.port, sample)
    processed = sum(1 for x in sample if again.get(x["id"], {}).get("status") == 200
                    and not again[x["id"]]["duplicate"])
    rep.fig("redelivered", len(sample))
    rep.fig("redelivered_processed", processed)
    for x in sample:
        r = again.get(x["id"], {})
        want_dup = x["id"] in db.dedup
        rep.expect(r.get("status") == 200 and r.get("duplicate") == want_dup,
                   f"redelivery of failed {x['id']}: {r.get('status')} duplicate="
                   f"{r.get('duplicate')} (stored before: {want_dup})")
    Db(a.dsn).check_whole_turns(rep, "after_")
    return rep.finish()


def cmd_kill(a):
    rep = Report("kill-9")
    answers = read_jsonl(a.answers)
    ok = [x for x in answers if x["status"] == 200 and not x["duplicate"]]
    lost = [x for x in answers if x["status"] == 0]
    other = [x for x in answers if x["status"] not in (0, 200) or x["duplicate"]]
    rep.fig("requests", len(answers))
    rep.fig("answered_200", len(ok))
    rep.fig("unanswered", len(lost))
    rep.expect(ok, "no turn answered before the kill")
    rep.expect(not other, "answers other than 200 before the kill: " + str(sorted(
        collections.Counter((x["status"], x["code"]) for x in other).items())))
    db = Db(a.dsn)
    db.check_whole_turns(rep)
    db.check_answered(rep, ok)
    for s, n in db.dedup_per_session.items():
        rep.expect(db.sessions.get(s) == n, f"session {s}: turn count {db.sessions.get(s)} "
                                            f"after {n} committed turns")
    sample = ok[:: max(1, len(ok) // 200)]
    again = redeliver(a.driver, a.port, sample + lost)
    bad = [x["id"] for x in sample if not again.get(x["id"], {}).get("duplicate")]
    rep.fig("redelivered_answered", len(sample))
    rep.expect(not bad, f"{len(bad)} answered messages processed again on redelivery: {bad[:3]}")
    dup = proc = 0
    for x in lost:
        r = again.get(x["id"], {})
        stored = x["id"] in db.dedup
        if r.get("status") == 200 and r.get("duplicate"):
            dup += 1
        elif r.get("status") == 200:
            proc += 1
        rep.expect(r.get("status") == 200 and r.get("duplicate") == stored,
                   f"redelivery of unanswered {x['id']}: {r.get('status')} duplicate="
                   f"{r.get('duplicate')} (committed before the kill: {stored})")
    rep.fig("unanswered_processed", proc)
    rep.fig("unanswered_duplicate", dup)
    after = Db(a.dsn)
    after.check_whole_turns(rep, "after_")
    after.check_answered(rep, [again[x["id"]] for x in lost
                               if again.get(x["id"], {}).get("status") == 200
                               and not again[x["id"]]["duplicate"]])
    return rep.finish()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("command", choices=["load-db", "load-mem", "loss", "kill"])
    p.add_argument("--answers", required=True)
    p.add_argument("--dsn")
    p.add_argument("--port", type=int)
    p.add_argument("--connections", type=int, default=256)
    p.add_argument("--ready")
    p.add_argument("--events")
    p.add_argument("--driver")
    p.add_argument("--log")
    a = p.parse_args()
    run = {"load-db": cmd_load_db, "load-mem": cmd_load_mem, "loss": cmd_loss,
           "kill": cmd_kill}[a.command]
    sys.exit(run(a))


if __name__ == "__main__":
    main()
