#!/usr/bin/env python3
"""Load driver of the fault runs: keep-alive HTTP/1.1 connections to the webhook,
each sending messages with known ids for a bounded time and recording every
answer it got.

Every connection c has its own users (<prefix>-u<c>-<k>, k < --users) and its
own message ids (<prefix>-<c>-<seq>), so two turns of one session never run at
the same time and a session's turn count is the number of its turns that
committed. One message in five asks for a human agent. X-Forwarded-For changes
with every request (10.<c>.<seq / 256>.<seq % 256>), far from the per-client
rate limit.

The result is one JSON object per line in --out:
  {"id", "open_id", "content", "t_sent", "t_done", "status", "code", "session_id",
   "ticket_id", "handoff", "duplicate"}
with status 0 when no answer came back (connection refused, reset or cut before
the answer, or a timeout). With --ready-out the readiness endpoint is polled
every 200 ms as well; each poll is one line {"t", "status", "postgres"}.

With --stop-on-loss a connection stops at its first lost answer (the service is
gone); otherwise it reconnects and goes on until the time is up.

--redeliver FILE sends, one at a time, the messages listed in FILE (lines of
the output format above: the same id, user and content) and records the
answers in --out the same way.
"""

import argparse
import asyncio
import json
import sys
import time

WEBHOOK = "/api/v1/customer-service/webhook"
READY = "/actuator/health/ready"
CHANNEL = "faults"
TEXTS = [
    "我要退款，这个月被重复扣费了",
    "my quota is used up for this month, how can I see what is left?",
    "接口一直报错，返回码是 500",
    "how many tokens did my last request use?",
    "hello, a question about the invoice address",
]


class Lost(Exception):
    """No complete answer: the peer closed, reset or did not answer in time."""


async def read_response(reader, timeout):
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError,
            ConnectionError, OSError) as e:
        raise Lost(repr(e)) from None
    lines = head.decode("latin-1").split("\r\n")
    try:
        status = int(lines[0].split(" ")[1])
    except (IndexError, ValueError):
        raise Lost("bad status line: " + lines[0]) from None
    length = 0
    close = False
    for line in lines[1:]:
        name, _, value = line.partition(":")
        name = name.strip().lower()
        if name == "content-length":
            length = int(value.strip())
        elif name == "connection" and value.strip().lower() == "close":
            close = True
    try:
        body = await asyncio.wait_for(reader.readexactly(length), timeout) if length else b""
    except (asyncio.IncompleteReadError, asyncio.TimeoutError, ConnectionError, OSError) as e:
        raise Lost(repr(e)) from None
    return status, body, close


def request_bytes(method, path, body=b"", xff=None):
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    if xff:
        head += f"X-Forwarded-For: {xff}\r\n"
    if method == "POST":
        head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + body


def message_body(msg):
    return json.dumps({"channel": CHANNEL, "open_id": msg["open_id"], "message_id": msg["id"],
                       "content": msg["content"]}, ensure_ascii=False).encode()


def record(msg, status, body):
    rec = dict(msg)
    rec.update(status=status, t_done=time.time(), code="", session_id="", ticket_id="",
               handoff=False, duplicate=False)
    if body:
        try:
            obj = json.loads(body)
        except ValueError:
            obj = {}
        if isinstance(obj, dict):
            rec["session_id"] = obj.get("session_id", "")
            rec["ticket_id"] = obj.get("ticket_id", "")
            rec["handoff"] = obj.get("handoff") is True
            rec["duplicate"] = obj.get("reply") == "duplicate message ignored"
            err = obj.get("error")
            if isinstance(err, dict):
                rec["code"] = err.get("code", "")
    return rec


class Conn:
    def __init__(self, port):
        self.port = port
        self.reader = self.writer = None

    async def open(self):
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", self.port)

    def close(self):
        if self.writer:
            self.writer.close()
        self.reader = self.writer = None

    async def exchange(self, data, timeout):
        if self.writer is None:
            try:
                await asyncio.wait_for(self.open(), timeout)
            except (OSError, asyncio.TimeoutError) as e:
                raise Lost(repr(e)) from None
        try:
            self.writer.write(data)
            await self.writer.drain()
        except (ConnectionError, OSError) as e:
            self.close()
            raise Lost(repr(e)) from None
        try:
            status, body, close = await read_response(self.reader, timeout)
        except Lost:
            self.close()
            raise
        if close:
            self.close()
        return status, body


async def sender(c, args, deadline, out, stop):
    conn = Conn(args.port)
    seq = 0
    while time.time() < deadline and not stop.is_set():
        seq += 1
        msg = {"id": f"{args.prefix}-{c}-{seq}",
               "open_id": f"{args.prefix}-u{c}-{seq % args.users}",
               "content": TEXTS[seq % len(TEXTS)], "t_sent": time.time()}
        data = request_bytes("POST", WEBHOOK, message_body(msg),
                             f"10.{c % 256}.{(seq // 256) % 256}.{seq % 256}")
        try:
            status, body = await conn.exchange(data, args.timeout)
        except Lost:
            out.append(record(msg, 0, b""))
            if args.stop_on_loss:
                return
            await asyncio.sleep(0.05)
            continue
        out.append(record(msg, status, body))
    conn.close()


async def poll_ready(args, deadline, out, stop):
    while time.time() < deadline and not stop.is_set():
        t = time.time()
        conn = Conn(args.port)
        status, pg = 0, ""
        try:
            status, body = await conn.exchange(request_bytes("GET", READY), 3.0)
            try:
                for check in json.loads(body).get("checks", []):
                    if check.get("name") == "postgres":
                        pg = check.get("status", "")
            except (ValueError, AttributeError):
                pass
        except Lost:
            pass
        conn.close()
        out.append({"t": t, "status": status, "postgres": pg})
        await asyncio.sleep(max(0.0, 0.2 - (time.time() - t)))


async def load(args):
    deadline = time.time() + args.seconds
    answers, polls = [], []
    stop = asyncio.Event()
    tasks = [asyncio.create_task(sender(c, args, deadline, answers, stop))
             for c in range(args.connections)]
    poller = None
    if args.ready_out:
        poller = asyncio.create_task(poll_ready(args, deadline, polls, stop))
    await asyncio.gather(*tasks)
    stop.set()
    if poller:
        await poller
    return answers, polls


async def redeliver(args):
    with open(args.redeliver) as f:
        msgs = [json.loads(line) for line in f if line.strip()]
    out = []
    conn = Conn(args.port)
    for i, m in enumerate(msgs):
        msg = {"id": m["id"], "open_id": m["open_id"], "content": m["content"],
               "t_sent": time.time()}
        # A key of its own per redelivery, outside the load's 10.x range.
        data = request_bytes("POST", WEBHOOK, message_body(msg),
                             f"192.0.{(i // 256) % 256}.{i % 256}")
        try:
            status, body = await conn.exchange(data, args.timeout)
        except Lost:
            out.append(record(msg, 0, b""))
            continue
        out.append(record(msg, status, body))
    conn.close()
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--connections", type=int, default=64)
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--users", type=int, default=4)
    p.add_argument("--prefix", default="f")
    p.add_argument("--timeout", type=float, default=10)
    p.add_argument("--stop-on-loss", action="store_true")
    p.add_argument("--out", required=True)
    p.add_argument("--ready-out")
    p.add_argument("--redeliver")
    args = p.parse_args()
    if args.redeliver:
        answers, polls = asyncio.run(redeliver(args)), []
    else:
        answers, polls = asyncio.run(load(args))
    with open(args.out, "w") as f:
        for a in answers:
            f.write(json.dumps(a, ensure_ascii=False) + "\n")
    if args.ready_out:
        with open(args.ready_out, "w") as f:
            for r in polls:
                f.write(json.dumps(r) + "\n")
    ok = sum(1 for a in answers if a["status"] == 200)
    print(f"driver: {len(answers)} requests, {ok} answered 200", file=sys.stderr)


if __name__ == "__main__":
    main()
