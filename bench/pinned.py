"""Clients of the pinned bench (bench/pinned.sh): large lists on a service held to one or two
CPUs, how many of its threads they keep busy and what they make a small request wait.

usage: python3 pinned.py COMMAND ARGS...
  busy PORT TOKEN CODING PID K
                            K GET /machines at once, each on its own connection and read whole,
                            while the service's threads are sampled every 0.1 s; prints one
                            JSON line: the most threads busy at once and the time until all K
                            were read
  small PORT TOKEN CODING PID K
                            K GET /machines at once while GET /groups runs one at a time on a
                            keep-alive connection; prints one JSON line: the waits of the
                            GET /groups that overlap the lists, and how many lists were
                            answered 200 whole
  table N CODING LABEL FILE [LABEL FILE...]
                            the lines of each file (one file a build) side by side
"""
import glob
import json
import multiprocessing
import os
import signal
import statistics
import sys
import threading
import time

from dropped_clients import TICK, wait_idle
from long_work import TIMEOUT, Connection, machines_request, service_exchange, small_loop, small_requests

SAMPLE = 0.1
# A thread that ran a third of an interval's wall time counts as busy: a worker taking its
# turns at a list runs far more than that, one woken for a small request far less.
BUSY_SHARE = 1 / 3


def thread_ticks(pid):
    """utime + stime of each of the service's threads, in clock ticks, by thread id."""
    out = {}
    for path in glob.glob(f"/proc/{pid}/task/*/stat"):
        try:
            with open(path) as stat:
                fields = stat.read().rpartition(")")[2].split()
        except FileNotFoundError:  # a thread that ended between the listing and the read
            continue
        out[path.split("/")[4]] = int(fields[11]) + int(fields[12])
    return out


def lists_at_once(port, token, coding, k):
    """Starts K GET /machines at once, each on a connection made beforehand; returns the threads
    and the list their outcomes go to: (seconds, status, bytes) or the error."""
    connected, go, outcome = threading.Barrier(k + 1, timeout=30), threading.Event(), []

    def fetch():
        try:
            conn = Connection(port)
            connected.wait()
            go.wait(TIMEOUT)
            status, headers, length = conn.exchange(machines_request(token, coding), keep_body=False)
            ok = status == 200 and headers.get("content-encoding") == coding
            outcome.append((time.monotonic(), ok, f"{status} {headers.get('content-encoding')}"))
        except Exception as error:  # a list cut short or refused counts as not answered
            outcome.append((time.monotonic(), False, repr(error)))
            connected.abort()

    clients = [threading.Thread(target=fetch, daemon=True) for _ in range(k)]
    for client in clients:
        client.start()
    connected.wait()
    go.set()
    return time.monotonic(), clients, outcome


def busy(port, token, coding, pid, k):
    wait_idle(pid)
    previous, at = thread_ticks(pid), time.monotonic()
    began, clients, outcome = lists_at_once(port, token, coding, k)
    most_busy = most_running = 0
    while any(client.is_alive() for client in clients):
        time.sleep(SAMPLE)
        current, now = thread_ticks(pid), time.monotonic()
        used = [current[tid] - previous[tid] for tid in current if tid in previous]
        interval = (now - at) * TICK
        most_busy = max(most_busy, sum(u >= BUSY_SHARE * interval for u in used))
        most_running = max(most_running, sum(u > 0 for u in used))
        previous, at = current, now
    answered = sum(ok for _, ok, _ in outcome)
    if answered != k:
        sys.exit(f"{k - answered} of {k} lists not answered 200 whole: {[o[2] for o in outcome if not o[1]]}")
    print(json.dumps({"kind": "busy", "k": k, "threads": len(previous), "busy": most_busy, "running": most_running,
                      "seconds": max(o[0] for o in outcome) - began}))


def small(port, token, coding, pid, k):
    wait_idle(pid)
    context = multiprocessing.get_context("fork")
    stop, ready, (ours, theirs) = context.Event(), context.Event(), context.Pipe(duplex=False)
    request, fits = small_requests(token)["GET /groups"]
    # Its own process, so that the list readers' interpreter does not delay its timing.
    loop = context.Process(target=small_loop, args=(lambda: service_exchange(port, request, fits), stop, ready,
                                                    theirs, os.getpid()))
    loop.start()
    try:
        if not ready.wait(TIMEOUT):
            sys.exit("GET /groups got no reply")
        time.sleep(0.5)
        began, clients, outcome = lists_at_once(port, token, coding, k)
        for client in clients:
            client.join(TIMEOUT)
        ended = time.monotonic()
        stop.set()
        times, failures = ours.recv()
        loop.join()
    finally:
        loop.terminate()
        loop.join()
    waits = sorted((end - start) * 1000 for start, end in times if end >= began and start <= ended)
    print(json.dumps({"kind": "small", "k": k, "count": len(waits), "failures": failures,
                      "median": statistics.median(waits), "max": waits[-1],
                      "answered": sum(ok for _, ok, _ in outcome),
                      "errors": [o[2] for o in outcome if not o[1]],
                      "seconds": max(o[0] for o in outcome) - began}))


def table(count, coding, labelled):
    labels, files = labelled[0::2], labelled[1::2]
    runs = [[json.loads(line) for line in open(f)] for f in files]
    print(f"N={count}, CODING={coding}")
    width = 46
    print(f"{'':<28}" + "".join(f" | {label:<{width}}" for label in labels))
    names = ("threads (busy / ran at all)", "all read in", "GET /groups median / max", "lists answered 200 whole")
    for r in range(0, len(runs[0]), 2):
        rows = []
        for lines in runs:
            b, s = lines[r], lines[r + 1]
            failed = f", {s['failures']} not as expected" if s["failures"] else ""
            rows.append((f"{b['busy']} / {b['running']} of {b['threads']} ({b['k']} lists)",
                         f"{b['seconds']:.2f} s ({b['k']} lists), {s['seconds']:.2f} s ({s['k']} lists)",
                         f"{s['median']:.2f} / {s['max']:.1f} ms ({s['count']} requests{failed})",
                         f"{s['answered']} of {s['k']}" + (f" {s['errors']}" if s["errors"] else "")))
        for i, name in enumerate(names):
            print(f"{name:<28}" + "".join(f" | {row[i]:<{width}}" for row in rows))


def main():
    command, args = sys.argv[1], sys.argv[2:]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if command in ("busy", "small"):
        globals()[command](int(args[0]), args[1], args[2], int(args[3]), int(args[4]))
    elif command == "table":
        table(args[0], args[1], args[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
