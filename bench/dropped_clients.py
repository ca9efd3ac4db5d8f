"""Clients of the dropped-clients bench (bench/dropped_clients.sh): what large lists asked for
by clients that close their connection at once cost the service, in CPU and in the wait of a
client that stays.

usage: python3 dropped_clients.py COMMAND ARGS...
  alone PORT TOKEN CODING PID N
                            once the service is idle, one GET /machines read whole, which must
                            hold N machines' worth (200, encoded with CODING); prints one JSON
                            line: its wall time and the CPU the service used meanwhile
  drops PORT TOKEN CODING PID DROPS DELAY_MS
                            DROPS clients send GET /machines and close DELAY_MS after sending,
                            then one client asks for the same list and reads it whole; prints
                            one JSON line: the live list's wall time and the CPU the service
                            used from the first drop until it was idle again
  table N CODING LABEL FILE [LABEL FILE...]
                            the lines of each file (one file a build, alone then drops for each
                            round) side by side
"""
import json
import os
import signal
import socket
import sys
import threading
import time

from long_work import TIMEOUT, Connection, machines_request

TICK = os.sysconf("SC_CLK_TCK")
QUIET = 2.0  # seconds without CPU for the service to count as idle
IDLE_LIMIT = 300  # a service that never settles ends the run instead of hanging it
SAMPLE = 0.1


def ticks(pid):
    """utime + stime of the whole process, every thread's, in clock ticks."""
    with open(f"/proc/{pid}/stat") as stat:
        # The name in parentheses may hold spaces; the fields count from after it.
        fields = stat.read().rpartition(")")[2].split()
    return int(fields[11]) + int(fields[12])


def wait_idle(pid):
    """Waits until the service's CPU stays put for QUIET seconds; returns its ticks when the
    quiet began. One tick in the window is allowed: a timer of the service may take one."""
    history = [(time.monotonic(), ticks(pid))]
    deadline = history[0][0] + IDLE_LIMIT
    while True:
        time.sleep(SAMPLE)
        now = time.monotonic()
        history.append((now, ticks(pid)))
        while len(history) > 1 and now - history[1][0] >= QUIET:
            history.pop(0)
        if now - history[0][0] >= QUIET and history[-1][1] - history[0][1] <= 1:
            return history[0][1]
        if now > deadline:
            sys.exit(f"the service did not settle within {IDLE_LIMIT} s")


def fetch(port, token, coding):
    """One whole GET /machines on a connection of its own: (seconds, status, encoding, bytes);
    the connection is made beforehand, so the time is the reply's alone."""
    conn = Connection(port)
    start = time.monotonic()
    status, headers, length = conn.exchange(machines_request(token, coding), keep_body=False)
    return time.monotonic() - start, status, headers.get("content-encoding"), length


def expect(status, encoding, coding):
    if status != 200 or encoding != coding:
        sys.exit(f"GET /machines with accept-encoding {coding} answered {status}, encoding {encoding}")


def alone(port, token, coding, pid, count):
    wait_idle(pid)
    before = ticks(pid)
    seconds, status, encoding, length = fetch(port, token, coding)
    cpu = (ticks(pid) - before) / TICK
    expect(status, encoding, coding)
    # Far less than a byte a machine would be a reply of some other kind (an empty list, an error).
    if length < count:
        sys.exit(f"GET /machines answered {length} bytes for {count} machines")
    print(json.dumps({"kind": "alone", "seconds": seconds, "cpu": cpu, "bytes": length}))


def owned_sockets(ports):
    """Of the given local ports, those whose socket a descriptor still holds: a socket closed
    for real is orphaned (inode 0) or gone, one half-closed with shutdown() keeps its inode."""
    owned = []
    with open("/proc/net/tcp") as table:
        for line in list(table)[1:]:
            fields = line.split()
            local_port, inode = int(fields[1].rpartition(":")[2], 16), int(fields[9])
            if local_port in ports and inode != 0:
                owned.append(local_port)
    return owned


def drops(port, token, coding, pid, count, delay):
    wait_idle(pid)
    dropped = [socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) for _ in range(count)]
    ports = {s.getsockname()[1] for s in dropped}
    live = Connection(port)
    request = machines_request(token, coding)
    before = ticks(pid)
    sent = []
    for s in dropped:
        s.sendall(request)
        sent.append(time.monotonic())

    owned = []

    def close_each():
        # A plain close, as a client that gives up sends it; a shutdown() of the sending side
        # alone would leave a client that may still read its answer.
        for s, at in zip(dropped, sent):
            time.sleep(max(0.0, at + delay - time.monotonic()))
            s.close()
        owned.extend(owned_sockets(ports))

    closer = threading.Thread(target=close_each)
    closer.start()
    start = time.monotonic()
    status, headers, length = live.exchange(request, keep_body=False)
    seconds = time.monotonic() - start
    closer.join()
    expect(status, headers.get("content-encoding"), coding)
    if owned:
        sys.exit(f"{len(owned)} dropped connections still held by a descriptor after their close")
    cpu = (wait_idle(pid) - before) / TICK
    print(json.dumps({"kind": "drops", "seconds": seconds, "cpu": cpu, "bytes": length, "drops": count,
                      "settled": time.monotonic() - start}))


def table(count, coding, labelled):
    labels, files = labelled[0::2], labelled[1::2]
    runs = [[json.loads(line) for line in open(f)] for f in files]
    print(f"N={count}, CODING={coding}: one GET /machines alone, then after {runs[0][1]['drops']} dropped ones")
    width = 44
    print(f"{'round':<7}{'':<16}" + "".join(f" | {label:<{width}}" for label in labels))
    for r in range(0, len(runs[0]), 2):
        rows = []
        for lines in runs:
            a, d = lines[r], lines[r + 1]
            rows.append((f"{a['seconds']:.2f} s, {a['cpu']:.2f} CPU-s ({a['bytes'] / 1e6:.2f} MB)",
                         f"{d['seconds']:.2f} s vs {a['seconds']:.2f} s = {d['seconds'] / a['seconds']:.2f}x",
                         f"{d['cpu']:.2f} vs {a['cpu']:.2f} CPU-s = {d['cpu'] / a['cpu']:.2f}x",
                         f"{d['settled']:.1f} s"))
        for i, name in enumerate(("alone", "live after drops", "CPU after drops", "idle again after")):
            first = f"{r // 2 + 1:<7}" if i == 0 else " " * 7
            print(f"{first}{name:<16}" + "".join(f" | {row[i]:<{width}}" for row in rows))


def main():
    command, args = sys.argv[1], sys.argv[2:]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if command == "alone":
        alone(int(args[0]), args[1], args[2], int(args[3]), int(args[4]))
    elif command == "drops":
        drops(int(args[0]), args[1], args[2], int(args[3]), int(args[4]), float(args[5]) / 1000)
    elif command == "table":
        table(args[0], args[1], args[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
