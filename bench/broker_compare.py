"""The two candidate brokers side by side: Redis Streams (one stream, one
consumer group) and NATS JetStream (one stream, one durable pull consumer that
acknowledges a batch at once),
each on 127.0.0.1 and a free port, both keeping messages in memory.

Per round and broker: publish N messages of the size of a diff packet in its
envelope, each acknowledged by the broker, then consume them in batches of 500,
acknowledged per batch. Prints the broker's CPU time per message and the wall time
of each half; medians over interleaved rounds (the machine is shared).

    /usr/bin/python3 bench/broker_compare.py [--messages N] [--rounds R]

Debian has a Python client for Redis (python3-redis) but none for NATS, so
the NATS side here speaks the text protocol itself; it is a measurement, not
a client the gateways could use.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "build" / "lib"))

import redis  # noqa: E402

from brindlecrest.tkcore.fleet._broker import LocalBroker, free_port  # noqa: E402

CHUNK = 500
NEXT = b'{"batch":%d,"no_wait":true}' % CHUNK


def cpu_of(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def redis_round(n: int, payload: bytes) -> tuple[float, float, float]:
    with LocalBroker() as b:
        r = redis.Redis.from_url(b.url)
        r.xgroup_create("s", "g", id="0", mkstream=True)
        c0 = b.cpu_seconds()
        t = time.perf_counter()
        for at in range(0, n, CHUNK):
            pipe = r.pipeline(transaction=False)
            for _ in range(min(CHUNK, n - at)):
                pipe.xadd("s", {"m": payload})
            pipe.execute()
        tp = time.perf_counter() - t
        t = time.perf_counter()
        got = 0
        while got < n:
            res = r.xreadgroup("g", "c", {"s": ">"}, count=CHUNK)
            ids = [i for i, _ in res[0][1]]
            r.xack("s", "g", *ids)
            got += len(ids)
        tc = time.perf_counter() - t
        return (b.cpu_seconds() - c0) / n, tp, tc


class Nats:
    """Just enough of the NATS text protocol for JetStream publish, pull and ack."""

    def __init__(self, port: int) -> None:
        self.s = socket.create_connection(("127.0.0.1", port))
        self.f = self.s.makefile("rb")
        self.f.readline()  # INFO
        self.s.sendall(b'CONNECT {"verbose":false,"pedantic":false,"headers":true,"no_responders":true}\r\n'
                       b"PING\r\nSUB _I.> 1\r\n")
        while self.f.readline().strip() != b"PONG":
            pass

    def read_msg(self) -> tuple[bytes, bytes | None, bytes]:
        """(subject, reply, payload) of the next message; headers dropped."""
        while True:
            line = self.f.readline().split()
            if line[0] == b"PING":
                self.s.sendall(b"PONG\r\n")
                continue
            if line[0] == b"MSG":
                reply = line[3] if len(line) == 5 else None
                body = self.f.read(int(line[-1]) + 2)[:-2]
                return line[1], reply, body
            if line[0] == b"HMSG":
                reply = line[3] if len(line) == 6 else None
                hdr, total = int(line[-2]), int(line[-1])
                data = self.f.read(total + 2)[:-2]
                return line[1], reply, b"STATUS" + data[:hdr].split(b"\r\n")[0][8:]
            if line[0] == b"-ERR":
                raise RuntimeError(line)

    def request(self, subject: str, data: bytes) -> bytes:
        self.s.sendall(f"PUB {subject} _I.req {len(data)}\r\n".encode() + data + b"\r\n")
        return self.read_msg()[2]


def nats_round(n: int, payload: bytes) -> tuple[float, float, float]:
    store = tempfile.mkdtemp(prefix="tknats-")
    port = free_port()
    proc = subprocess.Popen(["nats-server", "-js", "-a", "127.0.0.1", "-p", str(port), "-sd", store],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                c = Nats(port)
                break
            except OSError:
                time.sleep(0.02)
        cfg = {"name": "S", "subjects": ["p.0"], "storage": "memory"}
        assert b"error" not in c.request("$JS.API.STREAM.CREATE.S", json.dumps(cfg).encode())
        cons = {"stream_name": "S", "config": {"durable_name": "C", "ack_policy": "all"}}
        assert b"error" not in c.request("$JS.API.CONSUMER.DURABLE.CREATE.S.C", json.dumps(cons).encode())
        c0 = cpu_of(proc.pid)
        head = f"PUB p.0 _I.a {len(payload)}\r\n".encode()
        t = time.perf_counter()
        for at in range(0, n, CHUNK):
            k = min(CHUNK, n - at)
            c.s.sendall((head + payload + b"\r\n") * k)
            for _ in range(k):
                c.read_msg()
        tp = time.perf_counter() - t
        t = time.perf_counter()
        got = 0
        while got < n:
            c.s.sendall(b"PUB $JS.API.CONSUMER.MSG.NEXT.S.C _I.f %d\r\n%s\r\n" % (len(NEXT), NEXT))
            acks = []
            while True:
                _, reply, body = c.read_msg()
                if body.startswith(b"STATUS") or reply is None:
                    break
                acks.append(b"PUB " + reply + b" 0\r\n\r\n")
                got += 1
                if len(acks) == CHUNK:
                    break
            if acks:
                c.s.sendall(acks[-1])  # acknowledges the whole batch
        tc = time.perf_counter() - t
        return (cpu_of(proc.pid) - c0) / n, tp, tc
    finally:
        proc.terminate()
        proc.wait(5)
        shutil.rmtree(store, ignore_errors=True)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=50000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    payload = os.urandom(16 + 20)  # envelope and a typical diff packet
    runs: dict[str, list] = {"redis": [], "nats": []}
    for _ in range(args.rounds):
        runs["redis"].append(redis_round(args.messages, payload))
        runs["nats"].append(nats_round(args.messages, payload))
    print(f"{args.messages} messages of {len(payload)} bytes, median of {args.rounds} interleaved rounds; "
          f"load average {os.getloadavg()[0]:.1f}")
    print(f"{'broker':<16}{'broker CPU/msg':>16}{'publish msg/s':>16}{'consume msg/s':>16}")
    for name, rows in runs.items():
        cpu = statistics.median(r[0] for r in rows)
        pub = statistics.median(args.messages / r[1] for r in rows)
        con = statistics.median(args.messages / r[2] for r in rows)
        label = "Redis Streams" if name == "redis" else "NATS JetStream"
        print(f"{label:<16}{cpu * 1e6:>13.1f} us{pub:>16.0f}{con:>16.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
