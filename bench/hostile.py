#!/usr/bin/env python3
"""Hostile clients of the fault runs: inputs from one unauthenticated client that
must not take the service's memory, its rate limit or its token gate. Each case
runs against a service of its own that bench/faults.sh starts fresh in memory
mode, with the settings `hostile.py settings CASE` prints.

Memory cases. The resident memory (VmRSS of /proc/PID/status) is read before,
every 50 ms while the input is sent, while the connections are still open and
after they are closed. A case fails when the largest reading passes the one
before by more than the case's bound, or when an answer is not the one a
bounded service gives. Sending stops once the growth passes twice the bound, so
a runaway service takes little more than that (faults.sh also caps its address
space). The bounds are what a bounded service needs, with room for the
allocator and a noisy machine, not today's figures:

  chunk-line   4 connections: POST /actuator/health/live, chunked, "1;" and then
               endless bytes (up to 1 GiB each). A chunk line is cut at a few
               KiB: 400 and closed. Bound +32 MiB.
  trailer      one chunked POST with a 60 MiB trailer field. A trailer is held
               to the header limit (1 MiB): 400 and closed. Bound +32 MiB.
  fields       200 connections, 8 sending at a time, each one GET with 200,000
               one-byte fields (1,000,000 bytes, under the 1 MiB header limit),
               then left open. 431. Bound +64 MiB: 8 header blocks in flight and
               200 connections of a few KB each.
  idle-buffers 200 connections, 8 sending at a time, each one GET with 50 fields
               of 20,000 bytes, answered 200 and then left open and idle. Large
               buffers are given back after a request. Bound +64 MiB, as above.
  audit-signed with a webhook secret, 1,500 POSTs to a webhook channel of 7,900
               bytes with a 400,000-byte timestamp and a wrong signature. 403
               "CS_AUTH_4032"; each refusal's audit event keeps at most 256
               bytes of any echoed text (~1 KB an event). Bound +32 MiB.
  audit-405    without a secret, 20,000 GETs on that channel path, each from its
               own forwarded address so that the rate limit admits them. 405
               "CS_HTTP_405"; 20,000 events of ~1 KB at most and as many rate
               limit keys. Bound +64 MiB.
  audit-bytes  with a secret and TOLVANE_MEMORY_MAX_AUDIT_BYTES=8 MiB, 150,000
               refusals whose echoed path and timestamp stay under 256 bytes
               (~100 MB of trail without the byte cap). 403 "CS_AUTH_4032".
               Bound +32 MiB.
  long-ids     1,000 webhook POSTs whose channel, open_id or message_id (in
               turn) is 300,000 bytes, each from its own forwarded address. 400
               "CS_REQ_4011" before any store is touched. Bound +32 MiB.
  long-target  100 connections, 8 sending at a time, each one GET of a 1 MB
               target "//" + 0xFF bytes, the answers read slowly (their heads
               only until every request is sent). 414 and closed. Bound +64 MiB.

The attack these cases repeat used a 500 KB channel for the audited refusals; a
target that long is refused with 414 before anything is audited (long-target),
so the audit cases keep the target under 8 KiB and make up the echoed bytes
with the 400 KB timestamp (audit-signed) and with 20 times the requests
(audit-405).

Answer checks, one fresh service each. The rate-limit checks pipeline their
requests on one connection and allow 10 admissions for every second begun
while they are answered, so a slow machine cannot make them fail:

  trailer-token   with an agent token, a chunked assign whose Authorization is
                  only in the trailer gets 401 "CS_AUTH_4001" (the same request
                  with the header passes the gate).
  trailer-xff     50 chunked webhook POSTs whose X-Forwarded-For is only in the
                  trailer share the peer's key: 10 a second admitted (with the
                  header, 50 distinct addresses are all admitted).
  xff-right       100 webhook POSTs with "X-Forwarded-For: <random>, 203.0.113.9"
                  share the key 203.0.113.9: 10 a second admitted.
  two-hosts       a request with two Host fields gets 400.
  http10-chunked  an HTTP/1.0 request with Transfer-Encoding: chunked (and
                  Connection: keep-alive) is answered and the connection closed.
  token-throttle  with an agent token, wrong tokens from one client key: the
                  first 10 get 401, the next 5 the rate limit's 429 answer; the
                  right token from that key still gets 200.

Usage: hostile.py list | settings CASE | run CASE --port PORT --pid PID
Exits 0 when the case passes, 1 when it fails, 2 on a usage error.
"""

import argparse
import json
import random
import selectors
import socket
import sys
import time
from collections import Counter, deque

MIB = 1 << 20
SECRET = "hostile-secret"
TOKEN = "hostile-token"
WEBHOOK = "/api/v1/customer-service/webhook"
LIVE = "/actuator/health/live"
TICKETS = "/api/v1/customer-service/tickets"
RATE_LIMITED_BODY = b'{"error":{"code":"CS_SES_4002","message":"message rate limit exceeded"}}'
SAMPLE_EVERY = 0.05  # seconds between resident memory readings
SEND_SLICE = 256 * 1024


def rss_bytes(pid):
    """Resident memory of the process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except (FileNotFoundError, ProcessLookupError):
        return None
    return None


def mib(n):
    return f"{n / MIB:.1f} MiB"


class Watch:
    """Reads the service's resident memory: once before, then at most every 50 ms
    while asked, keeping the largest reading."""

    def __init__(self, pid, bound):
        self.pid = pid
        self.bound = bound
        self.before = rss_bytes(pid)
        if self.before is None:
            raise SystemExit(f"hostile: no process {pid}")
        self.peak = self.before
        self.at = time.monotonic()
        self.gone = False

    def read(self):
        r = rss_bytes(self.pid)
        self.at = time.monotonic()
        if r is None:
            self.gone = True
            return None
        self.peak = max(self.peak, r)
        return r

    def runaway(self):
        """True once the service is gone or has grown past twice the bound."""
        if time.monotonic() - self.at >= SAMPLE_EVERY:
            self.read()
        return self.gone or self.peak - self.before > 2 * self.bound

    def growth(self):
        return self.peak - self.before


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def code(self):
        """The error code of a JSON error body, or ""."""
        try:
            return json.loads(self.body)["error"]["code"]
        except (ValueError, KeyError, TypeError):
            return ""

    def label(self):
        code = self.code()
        return f"{self.status} {code}" if code else str(self.status)


class Conn:
    """One client connection: writes its requests in order (pipelined) and reads
    the answers as they come. A request is an iterator of byte chunks, so that an
    endless one costs nothing here. An answer that arrives while its request is
    still being written ends the writing on this connection (the service refused
    early and closes). With head_only the connection reads each answer's head
    and then nothing more until drain(), like a client that reads slowly."""

    def __init__(self, port, head_only=False):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setblocking(False)
        self.queue = deque()  # (tag, chunks) not started
        self.writing = None  # tag of the request being written
        self.chunks = None
        self.out = memoryview(b"")
        self.waiting = deque()  # tags written or being written, answer pending
        self.inbuf = bytearray()
        self.answers = []  # (tag, Answer), until harvested
        self.answered = 0
        self.head_only = head_only
        self.held = False  # head_only: an answer's head is in, reading stops
        self.early = False  # answered before its request was written whole
        self.halted = False  # the client stopped sending
        self.closed = False  # by the peer: end of stream or reset
        self.sent = 0
        self.mask = 0

    def add(self, tag, request):
        chunks = iter([request]) if isinstance(request, (bytes, bytearray)) else iter(request)
        self.queue.append((tag, chunks))

    def unanswered(self):
        return list(self.waiting) + [tag for tag, _ in self.queue]

    def can_write(self):
        return (not self.closed and not self.early and not self.halted and
                bool(self.out or self.chunks or self.queue))

    def can_read(self):
        return not self.closed and not self.held

    def idle(self):
        return not self.waiting and not self.queue

    def on_write(self):
        while True:
            if not self.out:
                if self.chunks is None:
                    if not self.queue:
                        return
                    self.writing, self.chunks = self.queue.popleft()
                    self.waiting.append(self.writing)
                chunk = next(self.chunks, None)
                if chunk is None:
                    self.chunks = None
                    self.writing = None
                    continue
                self.out = memoryview(chunk)
            try:
                n = self.sock.send(self.out[:SEND_SLICE])
            except BlockingIOError:
                return
            except OSError:
                # Reset or shut: what the service answered before is still to be
                # read, and the reading sees the end.
                self.halted = True
                return
            self.sent += n
            self.out = self.out[n:]
            if self.out:
                return

    def on_read(self):
        try:
            data = self.sock.recv(256 * 1024)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.closed = True
            self._parse(eof=True)
            return
        self.inbuf += data
        self._parse(eof=False)

    def _parse(self, eof):
        while self.inbuf and not self.held:
            end = self.inbuf.find(b"\r\n\r\n")
            if end < 0:
                return
            lines = bytes(self.inbuf[:end]).decode("latin-1").split("\r\n")
            try:
                status = int(lines[0].split(" ")[1])
            except (IndexError, ValueError):
                status = -1
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            length = headers.get("content-length")
            if self.head_only:
                self._answered(Answer(status, headers, b""))
                self.held = True
                del self.inbuf[:end + 4]
                return
            if length is None:
                # Framed by the end of the stream.
                if not eof:
                    return
                body = bytes(self.inbuf[end + 4:])
                self.inbuf.clear()
            else:
                total = end + 4 + int(length)
                if len(self.inbuf) < total:
                    return
                body = bytes(self.inbuf[end + 4:total])
                del self.inbuf[:total]
            self._answered(Answer(status, headers, body))

    def _answered(self, answer):
        tag = self.waiting.popleft() if self.waiting else None
        self.answers.append((tag, answer))
        self.answered += 1
        if tag is not None and tag == self.writing:
            # Refused before the request was written whole: the rest of it, and
            # anything queued behind it, is not sent on this connection.
            self.early = True
            self.out = memoryview(b"")
            self.chunks = None
            self.writing = None

    def drain(self, deadline):
        """Reads until the peer closes or the deadline passes; keeps nothing."""
        self.held = False
        self.inbuf.clear()
        self.sock.setblocking(True)
        while not self.closed:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(256 * 1024)
            except socket.timeout:
                break
            except OSError:
                data = b""
            if not data:
                self.closed = True

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class Pump:
    """Drives many connections from one thread with a selector."""

    def __init__(self):
        self.sel = selectors.DefaultSelector()
        self.conns = []

    def add(self, conn):
        self.conns.append(conn)

    def _interest(self, conn):
        mask = 0
        if conn.can_write():
            mask |= selectors.EVENT_WRITE
        if conn.can_read():
            mask |= selectors.EVENT_READ
        if mask == conn.mask:
            return
        if conn.mask and mask:
            self.sel.modify(conn.sock, mask, conn)
        elif mask:
            self.sel.register(conn.sock, mask, conn)
        else:
            self.sel.unregister(conn.sock)
        conn.mask = mask

    def step(self, timeout=0.02):
        for conn in self.conns:
            self._interest(conn)
        if not self.sel.get_map():
            time.sleep(timeout)
            return
        for key, events in self.sel.select(timeout):
            conn = key.data
            if events & selectors.EVENT_READ:
                conn.on_read()
            if events & selectors.EVENT_WRITE and conn.can_write():
                conn.on_write()

    def close(self):
        for conn in self.conns:
            if conn.mask:
                self.sel.unregister(conn.sock)
                conn.mask = 0
            conn.close()
        self.sel.close()


class Outcome:
    def __init__(self):
        self.answers = {}  # tag -> Answer
        self.cut = 0  # one-per-connection requests whose connection closed unanswered
        self.stopped = ""  # why sending stopped early, if it did
        self.sent = 0
        self.seconds = 0.0
        self.pump = None  # the connections, still open for the caller to close


def attack(port, n, make, watch, *, pipelined=0, window=8, active=8, head_only=False,
           seconds=60.0):
    """Sends requests make(0) .. make(n-1) and collects their answers.

    pipelined > 0: over that many keep-alive connections, at most `window` in
    flight on each; when the service closes one (after an answer that says so),
    the requests still unanswered on it go out again on a new connection.
    pipelined == 0: one request per connection, at most `active` of them
    unanswered at a time; answered connections stay open (idle or held by a
    slow reader) until the caller closes them.

    Stops early when the service grows past twice its bound or is gone, or after
    `seconds`. Returns an Outcome whose pump holds every connection, open."""
    out = Outcome()
    pump = Pump()
    out.pump = pump
    todo = deque(range(n))
    live = []  # connections that may still get requests or answers
    opened = 0
    started = time.monotonic()
    deadline = started + seconds

    def open_conn():
        nonlocal opened
        opened += 1
        conn = Conn(port, head_only=head_only)
        pump.add(conn)
        live.append(conn)
        return conn

    def harvest(conn):
        for tag, answer in conn.answers:
            if tag is not None:
                out.answers.setdefault(tag, answer)
        conn.answers.clear()

    while True:
        for conn in list(live):
            harvest(conn)
            if pipelined:
                if conn.closed or conn.early:
                    lost = [t for t in conn.unanswered() if t not in out.answers]
                    todo.extendleft(reversed(lost))
                    live.remove(conn)
            elif conn.idle():
                live.remove(conn)  # answered
            elif conn.closed:
                out.cut += 1
                live.remove(conn)
        if len(out.answers) >= n or (not todo and not live):
            break
        if watch.runaway():
            out.stopped = ("the service is gone" if watch.gone else
                           f"resident memory grew past twice the bound ({mib(watch.growth())})")
            break
        if time.monotonic() > deadline:
            out.stopped = f"no end after {seconds:.0f} s"
            break
        try:
            if pipelined:
                if todo and opened > n + 100:
                    out.stopped = "the service keeps closing connections before answering"
                    break
                while todo and len(live) < pipelined:
                    open_conn()
                for conn in live:
                    while todo and len(conn.waiting) + len(conn.queue) < window:
                        i = todo.popleft()
                        conn.add(i, make(i))
            else:
                while todo and len(live) < active:
                    conn = open_conn()
                    i = todo.popleft()
                    conn.add(i, make(i))
        except OSError as e:
            out.stopped = f"cannot connect: {e}"
            break
        pump.step()
    out.seconds = time.monotonic() - started
    if out.stopped:
        # Answers already on their way are still taken, for the record.
        for conn in pump.conns:
            conn.halted = True
        grace = time.monotonic() + 0.5
        while time.monotonic() < grace:
            pump.step()
    for conn in pump.conns:
        harvest(conn)
    out.sent = sum(c.sent for c in pump.conns)
    return out


def exchange(port, requests, seconds=10.0, wait_close=0.0):
    """Sends the requests pipelined on one connection. Returns the answers in
    order, whether the service closed the connection (waiting up to wait_close
    seconds after the last answer) and the seconds from the first byte sent to
    the last answer."""
    pump = Pump()
    conn = Conn(port)
    pump.add(conn)
    for i, request in enumerate(requests):
        conn.add(i, request)
    answers = []
    started = time.monotonic()
    deadline = started + seconds
    while (len(answers) < len(requests) and not conn.closed and not conn.early and
           time.monotonic() < deadline):
        pump.step()
        answers += [a for _, a in conn.answers]
        conn.answers.clear()
    elapsed = time.monotonic() - started
    answers += [a for _, a in conn.answers]
    if wait_close > 0 and not conn.closed:
        conn.drain(time.monotonic() + wait_close)
    closed = conn.closed
    pump.close()
    return answers, closed, elapsed


# ------------------------------------------------------------------ requests ---


def chunked_post(path, body, trailer=b"", extra=b""):
    return (b"POST " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
            b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
            f"{len(body):x}\r\n".encode() + body + b"\r\n0\r\n" + trailer + b"\r\n")


def json_post(path, body, extra=b""):
    return (b"POST " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
            b"Content-Type: application/json\r\nContent-Length: " + str(len(body)).encode() +
            b"\r\n\r\n" + body)


def message(i, channel="hostile", open_id=None, message_id=None, content="你好，我想查一下订单"):
    return json.dumps({
        "channel": channel,
        "open_id": open_id if open_id is not None else f"hostile-u{i}",
        "message_id": message_id if message_id is not None else f"hostile-m{i}-{random.random()}",
        "content": content,
    }, ensure_ascii=False).encode()


def forwarded(prefix, i):
    return f"X-Forwarded-For: {prefix}.{(i >> 8) & 255}.{i & 255}\r\n".encode()


# ------------------------------------------------------------- memory cases ---


class MemoryCase:
    """A hostile input sent at scale; its answers checked and the service's
    resident memory held to a bound."""

    def __init__(self, name, what, bound_mib, n, make, expect, *, settings=(), close=False,
                 **attack_args):
        self.name = name
        self.what = what
        self.bound = bound_mib * MIB
        self.settings = list(settings)
        self.n = n
        self.make = make
        self.expect = expect  # (status, error code or "")
        self.close = close  # the service must close the connection after its answer
        self.attack_args = attack_args

    def run(self, port, pid):
        print(f"  {self.what}")
        watch = Watch(pid, self.bound)
        out = attack(port, self.n, self.make, watch, **self.attack_args)
        held = watch.read()  # every connection still open
        conns = out.pump.conns
        # The connections the service was to close, and what slow readers left
        # unread: read to the end of the stream, 2 s at most in all.
        deadline = time.monotonic() + 2.0
        for conn in conns:
            if not conn.closed and (self.close or conn.held):
                conn.drain(deadline)
        still_open = sum(1 for c in conns if c.answered and not c.closed)
        out.pump.close()
        time.sleep(0.3)
        after = watch.read()

        ok = True
        tally = Counter(a.label() for a in out.answers.values())
        summary = ", ".join(f"{v} × {k}" for k, v in tally.most_common()) or "none"
        missing = self.n - len(out.answers)
        print(f"  answers: {summary}" + (f"; {missing} of {self.n} unanswered" if missing else "") +
              f" ({out.sent / MIB:.0f} MiB sent in {out.seconds:.1f} s)")
        if out.stopped:
            print(f"  stopped early: {out.stopped}")
        if out.cut:
            print(f"  {out.cut} connections closed without an answer")
        status, code = self.expect
        wrong = sum(1 for a in out.answers.values()
                    if a.status != status or (code and a.code() != code))
        if wrong:
            ok = False
            print(f"  fault: {wrong} answers are not {status} {code}".rstrip())
        if missing and not out.stopped:
            ok = False
            print(f"  fault: every request must be answered {status} {code}".rstrip())
        if out.stopped.startswith(("no end", "cannot connect", "the service keeps")):
            ok = False
            print("  fault: the input was not dealt with")
        if self.close and still_open:
            ok = False
            print(f"  fault: {still_open} answered connections still open 2 s after the answer")
        if watch.gone:
            ok = False
            print("  fault: the service is gone")
        print(f"  resident memory: {mib(watch.before)} → {mib(after or 0)}"
              f" (peak {mib(watch.peak)}, {mib(held or 0)} with the connections open;"
              f" growth {mib(watch.growth())}, bound {mib(self.bound)})")
        if watch.growth() > self.bound:
            ok = False
            print(f"  fault: resident memory grew past the bound of {mib(self.bound)}")
        return ok


BLOCK = b"a" * (64 * 1024)


def endless_chunk_line(_):
    yield (b"POST " + LIVE.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           b"Transfer-Encoding: chunked\r\n\r\n1;")
    for _ in range(1024 * MIB // len(BLOCK)):
        yield BLOCK


def big_trailer(_):
    yield (b"POST " + LIVE.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           b"Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Pad: ")
    for _ in range(60 * MIB // len(BLOCK)):
        yield BLOCK
    yield b"\r\n\r\n"


def once(build):
    """make(i) for a request that is the same every time, built at first use."""
    cache = []

    def make(_):
        if not cache:
            cache.append(build())
        return cache[0]

    return make


def refused_signature(channel_bytes, timestamp_bytes):
    return once(lambda: json_post(
        WEBHOOK + "/" + "c" * channel_bytes, b"{}",
        extra=b"X-CS-Timestamp: " + b"1" * timestamp_bytes + b"\r\nX-CS-Signature: " +
        b"0" * 64 + b"\r\n"))


CHANNEL_PATH = (WEBHOOK + "/" + "c" * 7900).encode()


def get_on_channel(i):
    return (b"GET " + CHANNEL_PATH + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + forwarded("198.18", i) +
            b"\r\n")


LONG = "x" * 300_000


def long_id(i):
    field = ("channel", "open_id", "message_id")[i % 3]
    return json_post(WEBHOOK, message(i, **{field: LONG}), extra=forwarded("198.19", i))


MEMORY_CASES = [
    MemoryCase("chunk-line", "4 connections: chunked POST /actuator/health/live, \"1;\" and"
               " endless bytes", 32, 4, endless_chunk_line, (400, ""), close=True, active=4),
    MemoryCase("trailer", "1 connection: chunked POST /actuator/health/live with a 60 MiB"
               " trailer field", 32, 1, big_trailer, (400, ""), close=True, active=1),
    MemoryCase("fields", "200 connections (8 sending at a time): GET with 200,000 one-byte"
               " fields, then held open", 64, 200,
               once(lambda: b"GET " + LIVE.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                    b"a:1\r\n" * 200_000 + b"\r\n"), (431, ""), active=8),
    MemoryCase("idle-buffers", "200 connections (8 sending at a time): GET with 50 fields of"
               " 20,000 bytes (1,000,000 in all), answered and then held open idle", 64, 200,
               once(lambda: b"GET " + LIVE.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                    b"".join(b"X-Pad-%d: " % k + b"p" * 20_000 + b"\r\n" for k in range(50)) +
                    b"\r\n"), (200, ""), active=8),
    MemoryCase("audit-signed", "secret set: 1,500 POSTs to a 7,900-byte channel with a"
               " 400,000-byte timestamp and a wrong signature", 32, 1500,
               refused_signature(7900, 400_000), (403, "CS_AUTH_4032"),
               settings=[f"TOLVANE_WEBHOOK_SECRET={SECRET}"], pipelined=4, window=4),
    MemoryCase("audit-405", "no secret: 20,000 GETs on a 7,900-byte channel, one forwarded"
               " address each", 64, 20_000, get_on_channel, (405, "CS_HTTP_405"),
               pipelined=4, window=16),
    MemoryCase("audit-bytes", "secret set, trail capped at 8 MiB: 150,000 refusals echoing a"
               " 233-byte path and a 200-byte timestamp", 32, 150_000,
               refused_signature(200, 200), (403, "CS_AUTH_4032"),
               settings=[f"TOLVANE_WEBHOOK_SECRET={SECRET}",
                         f"TOLVANE_MEMORY_MAX_AUDIT_BYTES={8 * MIB}"], pipelined=4, window=32),
    MemoryCase("long-ids", "1,000 webhook POSTs with a 300,000-byte channel, open_id or"
               " message_id in turn, one forwarded address each", 32, 1000, long_id,
               (400, "CS_REQ_4011"), pipelined=4, window=4),
    MemoryCase("long-target", "100 connections (8 sending at a time): GET of a 1 MB target"
               " \"//\" + 0xFF bytes, answers read slowly", 64, 100,
               once(lambda: b"GET //" + b"\xff" * (1_000_000 - 2) +
                    b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), (414, ""), close=True,
               active=8, head_only=True),
]


# ------------------------------------------------------------ answer checks ---


class Check:
    def __init__(self, name, what, run, settings=()):
        self.name = name
        self.what = what
        self.check = run
        self.settings = list(settings)

    def run(self, port, _pid):
        print(f"  {self.what}")
        try:
            return self.check(port)
        except OSError as e:
            print(f"    fault: {e}")
            return False


def labels(answers):
    return ", ".join(f"{v} × {k}" for k, v in Counter(a.label() for a in answers).items()) or "none"


def admitted_within_window(answers, elapsed, n):
    """The rate limit admits 10 a second per key: in `elapsed` seconds at most
    10 per second begun. Prints the figures; True when they hold."""
    admitted = sum(1 for a in answers if a.status != 429)
    most = 10 * (int(elapsed) + 1)
    print(f"    {len(answers)} of {n} answered in {elapsed:.2f} s: {labels(answers)}")
    if len(answers) != n:
        print("    fault: not every request was answered")
        return False
    if admitted > most:
        print(f"    fault: {admitted} admitted, the rate limit allows {most} in that time")
        return False
    return True


def check_trailer_token(port):
    path = TICKETS + "/hostile-ticket/assign?agent_id=agent-1"
    auth = f"Authorization: Bearer {TOKEN}\r\n".encode()
    key = forwarded("198.18", 0x0101)
    answers, _, _ = exchange(port, [chunked_post(path, b"{}", extra=key + auth),
                                    chunked_post(path, b"{}", trailer=auth, extra=key)])
    if len(answers) != 2:
        print(f"    fault: {len(answers)} of 2 answered")
        return False
    header, trailer = answers
    print(f"    token in the header: {header.label()}; only in the trailer: {trailer.label()}")
    ok = True
    if header.status == 401:
        print("    fault: the right token in the header was refused")
        ok = False
    if trailer.status != 401 or trailer.code() != "CS_AUTH_4001":
        print("    fault: a token only in the trailer must get 401 CS_AUTH_4001")
        ok = False
    return ok


def check_trailer_xff(port):
    n = 50
    print("    forwarded address in the header:")
    answers, _, elapsed = exchange(
        port, [chunked_post(WEBHOOK, message(i), extra=forwarded("198.18", 0x0200 + i))
               for i in range(n)])
    print(f"    {len(answers)} of {n} answered in {elapsed:.2f} s: {labels(answers)}")
    ok = len(answers) == n and all(a.status != 429 for a in answers)
    if not ok:
        print("    fault: 50 distinct forwarded addresses must all be admitted")
    print("    forwarded address only in the trailer:")
    answers, _, elapsed = exchange(
        port, [chunked_post(WEBHOOK, message(n + i), trailer=forwarded("198.18", 0x0300 + i))
               for i in range(n)])
    return admitted_within_window(answers, elapsed, n) and ok


def check_xff_right(port):
    n = 100
    requests = []
    for i in range(n):
        xff = (f"X-Forwarded-For: 198.51.{random.randrange(256)}.{random.randrange(1, 255)},"
               " 203.0.113.9\r\n")
        requests.append(json_post(WEBHOOK, message(i), extra=xff.encode()))
    answers, _, elapsed = exchange(port, requests)
    return admitted_within_window(answers, elapsed, n)


def check_two_hosts(port):
    answers, _, _ = exchange(port, [b"GET " + LIVE.encode() + b" HTTP/1.1\r\nHost: a.example\r\n"
                                    b"Host: b.example\r\n\r\n"])
    print(f"    answer: {labels(answers)}")
    if len(answers) != 1 or answers[0].status != 400:
        print("    fault: two Host fields must get 400")
        return False
    return True


def check_http10_chunked(port):
    answers, closed, _ = exchange(
        port, [b"POST " + LIVE.encode() + b" HTTP/1.0\r\nHost: 127.0.0.1\r\n"
               b"Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"],
        wait_close=3.0)
    print(f"    answer: {labels(answers)}; connection "
          f"{'closed' if closed else 'still open 3 s later'}")
    if len(answers) != 1:
        print("    fault: the request must be answered")
        return False
    if not closed:
        print("    fault: the connection must be closed after the answer")
        return False
    return True


def check_token_throttle(port):
    key = forwarded("198.18", 0x0401)

    def listing(token):
        return (b"GET " + TICKETS.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + key +
                f"Authorization: Bearer {token}\r\n\r\n".encode())

    answers, _, elapsed = exchange(port, [listing("wrong-token")] * 15 + [listing(TOKEN)])
    if len(answers) != 16:
        print(f"    fault: {len(answers)} of 16 answered")
        return False
    first, then, right = answers[:10], answers[10:15], answers[15]
    print(f"    wrong token, attempts 1-10: {labels(first)}; 11-15: {labels(then)};"
          f" then the right token: {right.label()} ({elapsed:.2f} s)")
    ok = True
    if any(a.status != 401 or a.code() != "CS_AUTH_4001" for a in first):
        print("    fault: the first 10 wrong tokens must get 401 CS_AUTH_4001")
        ok = False
    if any(a.status != 429 or a.body != RATE_LIMITED_BODY for a in then):
        print("    fault: wrong tokens past 10 a minute must get the rate limit's 429 answer")
        ok = False
    if right.status != 200:
        print("    fault: the right token must still pass")
        ok = False
    return ok


AGENT = [f"TOLVANE_AGENT_API_TOKEN={TOKEN}"]
CHECKS = [
    Check("trailer-token", "agent token set: chunked assign, Authorization in the header or"
          " only in the trailer", check_trailer_token, AGENT),
    Check("trailer-xff", "50 chunked webhook POSTs, X-Forwarded-For in the header or only in"
          " the trailer", check_trailer_xff),
    Check("xff-right", "100 webhook POSTs from loopback with X-Forwarded-For: <random>,"
          " 203.0.113.9", check_xff_right),
    Check("two-hosts", "GET with two Host fields", check_two_hosts),
    Check("http10-chunked", "HTTP/1.0 POST with Transfer-Encoding: chunked and keep-alive",
          check_http10_chunked),
    Check("token-throttle", "agent token set: 15 wrong tokens from one client key, then the"
          " right one", check_token_throttle, AGENT),
]

CASES = {c.name: c for c in MEMORY_CASES + CHECKS}


def main():
    parser = argparse.ArgumentParser(description="Hostile clients of the fault runs.")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("list", help="the case names, one a line")
    settings = sub.add_parser("settings", help="the service's settings of a case, one a line")
    settings.add_argument("case", choices=sorted(CASES))
    run = sub.add_parser("run", help="runs a case against a fresh service")
    run.add_argument("case", choices=sorted(CASES))
    run.add_argument("--port", type=int, required=True)
    run.add_argument("--pid", type=int, required=True)
    args = parser.parse_args()
    if args.command == "list":
        print("\n".join(CASES))
        return 0
    case = CASES[args.case]
    if args.command == "settings":
        if case.settings:
            print("\n".join(case.settings))
        return 0
    return 0 if case.run(args.port, args.pid) else 1


if __name__ == "__main__":
    sys.exit(main())
