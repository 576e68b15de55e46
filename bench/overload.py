#!/usr/bin/env python3
"""Open-loop load of the overload run: webhook messages sent at a fixed rate,
each on a connection of its own, whatever the answers take, so that a service
that can take less waits for its database until the acquire bound refuses.

Prints one line of figures,
  overload-driver sent=N ok=N busy=N other=N lost=N p50_ok_ms=F p99_ok_ms=F p99_busy_ms=F
and exits 1 when any answer is neither 200 nor 503 or lacks its answer.
"""

import argparse
import asyncio
import resource
import sys
import time

WEBHOOK = "/api/v1/customer-service/webhook"


async def one(port, i, timeout):
    body = (
        '{"channel":"overload","open_id":"u-%d","message_id":"m-%d","content":"hi"}' % (i, i)
    ).encode()
    # A client address of its own, far from the per-client rate limit.
    xff = "10.%d.%d.%d" % ((i >> 16) & 255, (i >> 8) & 255, i & 255)
    head = (
        f"POST {WEBHOOK} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        f"X-Forwarded-For: {xff}\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n"
    ).encode()
    t0 = time.monotonic()
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), timeout)
        writer.write(head + body)
        status_line = await asyncio.wait_for(reader.readline(), timeout)
        rest = await asyncio.wait_for(reader.read(), timeout)
        writer.close()
        status = int(status_line.split()[1])
        if status == 503 and b"CS_SYS_5031" not in rest:
            status = -503
        return status, time.monotonic() - t0
    except (OSError, asyncio.TimeoutError, IndexError, ValueError):
        return 0, time.monotonic() - t0


def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] * 1000


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--rate", type=float, required=True, help="messages per second")
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--timeout", type=float, default=30)
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    tasks = []
    start = time.monotonic()
    n = int(a.rate * a.seconds)
    for i in range(n):
        delay = start + i / a.rate - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
        tasks.append(asyncio.create_task(one(a.port, i, a.timeout)))
    results = await asyncio.gather(*tasks)
    ok = [t for s, t in results if s == 200]
    busy = [t for s, t in results if s == 503]
    lost = sum(1 for s, _ in results if s == 0)
    other = len(results) - len(ok) - len(busy) - lost
    print(
        "overload-driver sent=%d ok=%d busy=%d other=%d lost=%d p50_ok_ms=%.1f p99_ok_ms=%.1f"
        " p99_busy_ms=%.1f"
        % (len(results), len(ok), len(busy), other, lost, pct(ok, 0.5), pct(ok, 0.99),
           pct(busy, 0.99))
    )
    return 0 if other == 0 and lost == 0 and ok and busy else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
