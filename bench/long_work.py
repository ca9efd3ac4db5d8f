"""Clients of the long-work bench (bench/long_work.sh): small requests timed one at a time on
keep-alive connections while large GET /machines replies are built and encoded.

usage: python3 long_work.py COMMAND ARGS...
  seed N                    RESP on standard output for redis-cli --pipe: N machine records of
                            8 slots each under bench:machine, and a list of 20 groups
  check PORT TOKEN N        each small request once (each must be answered as expected) and one
                            GET /machines as is, which must hold the N machines; prints its size
  run PORT TOKEN CODING K REDIS_PORT
                            small loops, then K GET /machines at once; prints one JSON line per
                            small kind and one for the large replies. A PING straight to Redis
                            runs beside the small requests: the waits the store itself causes
  table N CODING LABEL FILE [LABEL FILE...]
                            the lines of `run` from each file (one file a build) side by side
"""
import functools
import json
import math
import multiprocessing
import os
import signal
import socket
import statistics
import sys
import threading
import time

# Every wait is bounded, so a service that stops answering ends the run instead of hanging it.
TIMEOUT = 900
LEAD = 0.5  # seconds the small loops run before the large requests start


def seed(count):
    def command(*parts):
        parts = [p.encode() for p in parts]
        return b"*%d\r\n" % len(parts) + b"".join(b"$%d\r\n%s\r\n" % (len(p), p) for p in parts)

    def machine(i):
        # Six cards, one idle and one broken slot: the mix a working machine reports.
        slots = {str(k): {"serial": str(100000000 + i * 8 + k), "battery": (i + k) % 101} for k in range(6)}
        slots["6"], slots["7"] = "Idle", "Error"
        position = {"longitude": 120.0 + i % 1000 / 1000, "latitude": 30.0 + i % 997 / 1000, "height": 12.5}
        return json.dumps({"name": "Machine %d" % i, "serial": "bench-%d" % i, "model": "CV-8", "slots": slots,
                           # 13 digits, as the report's "now" written back is: the reply size stays put
                           "timestamp": 1700000000000 + i, "position": position}, separators=(",", ":"))

    out = sys.stdout.buffer
    groups = [{"id": "g%d" % g, "name": "Group %d" % g, "parent": "", "order": float(g), "extra": None}
              for g in range(20)]
    out.write(command("SET", "bench:groups", json.dumps(groups, separators=(",", ":"))))
    batch = 1000
    for first in range(0, count, batch):
        fields = []
        for i in range(first, min(first + batch, count)):
            fields += ["bench-%d" % i, machine(i)]
        out.write(command("HSET", "bench:machine", *fields))


def small_requests(token):
    """The small kinds, each with its request and a test of its reply beyond the status."""
    def post(path, body):
        return (f"POST {path} HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer {token}\r\n"
                f"content-type: application/json\r\ncontent-length: {len(body)}\r\n\r\n{body}").encode()

    report = '{"flow_id":1,"data_type":"Slots","data":{"serial":"bench-0","slots":{"6":"Idle"}}}'
    rent = ('{"flow_id":1,"data":{"serial":"bench-0","slot":{"index":1,"serial":"100000001","battery":50},'
            '"user":{"id":"bench-nobody","score":90}}}')
    preflight = (b"OPTIONS /cards HTTP/1.1\r\nhost: 127.0.0.1\r\norigin: http://operator.example\r\n"
                 b"access-control-request-method: PUT\r\naccess-control-request-headers: authorization\r\n\r\n")
    return {
        "GET /groups": (b"GET /groups HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n", lambda h, b: b.startswith(b'[{"id":"g0"')),
        "OPTIONS /cards": (preflight, lambda h, b: h.get("access-control-allow-origin") == "*"),
        "POST / (Slots)": (post("/", report), lambda h, b: b == b""),
        "POST /rent": (post("/rent", rent), lambda h, b: b'"proved":false' in b),
    }


class Connection:
    """One keep-alive connection; replies framed by content-length, as the service sends them."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = b""

    def _fill(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise ConnectionError("the service closed the connection")
        self.pending += data

    def exchange(self, request, keep_body=True):
        """Sends the request, reads the whole reply: (status, headers, body or its length)."""
        self.sock.sendall(request)
        while b"\r\n\r\n" not in self.pending:
            self._fill()
        head, _, self.pending = self.pending.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
        if "content-length" not in headers:
            raise ValueError("reply without content-length: " + lines[0])
        length = int(headers["content-length"])
        body = bytearray(self.pending[:length]) if keep_body else None
        got = min(length, len(self.pending))
        self.pending = self.pending[got:]
        view = memoryview(bytearray(1 << 20)) if got < length else None
        while got < length:
            n = self.sock.recv_into(view, min(len(view), length - got))
            if n == 0:
                raise ConnectionError(f"reply cut short at {got} of {length} bytes")
            if keep_body:
                body += view[:n]
            got += n
        return int(lines[0].split()[1]), headers, bytes(body) if keep_body else length


def check(port, token, count):
    conn = Connection(port)
    for kind, (request, fits) in small_requests(token).items():
        status, headers, body = conn.exchange(request)
        if status != 200 or not fits(headers, body):
            sys.exit(f"{kind}: unexpected reply {status} {body[:200]!r}")
    status, headers, body = conn.exchange(machines_request(token, "identity"))
    machines = json.loads(body) if status == 200 else {}
    if len(machines) != count:
        sys.exit(f"GET /machines: status {status}, {len(machines)} machines of {count}")
    print(f"GET /machines answers all {count} machines, {len(body)} bytes as is")


def machines_request(token, coding):
    return (f"GET /machines HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer {token}\r\n"
            f"accept-encoding: {coding}\r\nconnection: close\r\n\r\n").encode()


class RedisConnection:
    """One connection straight to Redis, for PING."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def ping(self):
        self.sock.sendall(b"PING\r\n")
        reply = b""
        while not reply.endswith(b"\r\n"):
            data = self.sock.recv(64)
            if not data:
                raise ConnectionError("Redis closed the connection")
            reply += data
        return reply == b"+PONG\r\n"


def small_loop(exchange, stop, ready, results, parent):
    """One kind, one request at a time until told to stop; sends back (start, end) of each.
    `exchange` makes the connection and returns the call that sends one request and tells
    whether its reply was as expected."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the parent ends the loop and collects it
    send, times, failures = exchange(), [], 0
    # A loop whose parent is gone (killed) ends at its next reply.
    while not stop.is_set() and os.getppid() == parent:
        start = time.monotonic()
        fitting = send()
        times.append((start, time.monotonic()))
        failures += not fitting
        ready.set()
    results.send((times, failures))


def service_exchange(port, request, fits):
    conn = Connection(port)

    def send():
        status, headers, body = conn.exchange(request)
        return status == 200 and fits(headers, body)
    return send


def redis_exchange(port):
    return RedisConnection(port).ping


def large_request(port, token, coding, connected, go, outcome):
    conn = Connection(port)  # connected beforehand: the timed part is the reply alone
    connected.wait()
    go.wait()
    status, headers, length = conn.exchange(machines_request(token, coding), keep_body=False)
    outcome.append((time.monotonic(), status, headers.get("content-encoding"), length))


def percentile(sorted_values, share):
    return sorted_values[max(0, math.ceil(share * len(sorted_values)) - 1)]


def run(port, token, coding, k, redis_port):
    context = multiprocessing.get_context("fork")
    stop = context.Event()
    loops = []
    exchanges = {kind: functools.partial(service_exchange, port, request, fits)
                 for kind, (request, fits) in small_requests(token).items()}
    exchanges["PING (Redis itself)"] = functools.partial(redis_exchange, redis_port)
    # Each kind in a process of its own, so no client's interpreter delays another's timing.
    for kind, exchange in exchanges.items():
        ready, (ours, theirs) = context.Event(), context.Pipe(duplex=False)
        process = context.Process(target=small_loop, args=(exchange, stop, ready, theirs, os.getpid()))
        process.start()
        loops.append((kind, process, ready, ours))
    try:
        for _, _, ready, _ in loops:
            if not ready.wait(TIMEOUT):
                sys.exit("a small request got no reply")
        time.sleep(LEAD)
        connected, go, outcome = threading.Barrier(k + 1, timeout=30), threading.Event(), []
        clients = [threading.Thread(target=large_request, args=(port, token, coding, connected, go, outcome),
                                    daemon=True) for _ in range(k)]
        for client in clients:
            client.start()
        connected.wait()
        began = time.monotonic()
        go.set()
        for client in clients:
            client.join()
        stop.set()
        if len(outcome) != k:
            sys.exit("a large request failed")
        for _, status, encoding, _ in outcome:
            if status != 200 or encoding != coding:
                sys.exit(f"GET /machines with accept-encoding {coding} answered {status}, encoding {encoding}")
        for kind, process, _, results in loops:
            times, failures = results.recv()
            process.join()
            # Only requests that overlap the large ones count; the lead is warm-up.
            waits = sorted((end - start) * 1000 for start, end in times if end >= began)
            print(json.dumps({"k": k, "kind": kind, "count": len(waits), "failures": failures,
                              "median": statistics.median(waits), "p99": percentile(waits, 0.99),
                              "max": waits[-1]}))
        print(json.dumps({"k": k, "kind": "large", "seconds": max(o[0] for o in outcome) - began,
                          "bytes": outcome[0][3]}))
    finally:
        # Left early (an error or the script's clean-up): the loops' results are not wanted.
        for _, process, _, _ in loops:
            process.terminate()
            process.join()


def table(count, coding, labelled):
    labels, files = labelled[0::2], labelled[1::2]
    runs = [[json.loads(line) for line in open(f)] for f in files]
    cell = "{:>7} {:>8} {:>8} {:>8}"
    print(f"N={count}, CODING={coding}: waits of small requests (ms) while K GET /machines run at once")
    print((f"{'K':>3}  {'request':<20}" + "".join(f" | {label:<34}" for label in labels)).rstrip())
    print(f"{'':25}" + f" | {cell.format('n', 'median', 'p99', 'max'):<34}" * len(labels))
    for i, row in enumerate(runs[0]):
        cells = []
        for rows in runs:
            r = rows[i]
            if r["kind"] == "large":
                cells.append(f"all read in {r['seconds']:.2f} s ({r['bytes'] / 1e6:.2f} MB each)")
            else:
                failed = f" ({r['failures']} not as expected)" if r["failures"] else ""
                cells.append(cell.format(r["count"], f"{r['median']:.2f}", f"{r['p99']:.2f}", f"{r['max']:.1f}")
                             + failed)
        kind = f"GET /machines x{row['k']}" if row["kind"] == "large" else row["kind"]
        print((f"{row['k']:>3}  {kind:<20}" + "".join(f" | {c:<34}" for c in cells)).rstrip())


def main():
    command, args = sys.argv[1], sys.argv[2:]
    # A SIGTERM from the script's clean-up ends the loops through the same `finally` as an error.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if command == "seed":
        seed(int(args[0]))
    elif command == "check":
        check(int(args[0]), args[1], int(args[2]))
    elif command == "run":
        run(int(args[0]), args[1], args[2], int(args[3]), int(args[4]))
    elif command == "table":
        table(args[0], args[1], args[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
