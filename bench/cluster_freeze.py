"""Card writers against the service while the master of the card hash is frozen.

Run by bench/cluster_freeze.sh, which starts the cluster and the service. Every writer sends
PUT /cards with one fresh card at a time, so that each acknowledged write can be looked for
afterwards. The master that serves "<prefix>:card" gets SIGSTOP, its replica's promotion is
watched, and after the freeze the master gets SIGCONT; then every acknowledged card is read
back through GET /cards.
"""

import argparse
import http.client
import json
import os
import signal
import subprocess
import threading
import time


def redis(port, *args):
    result = subprocess.run(["redis-cli", "-p", str(port), *args], capture_output=True, text=True, timeout=10)
    return result.stdout


def card_slot_owner(ports, key):
    """The port and process id of the master serving `key`, and the port of its replica."""
    slot = int(redis(ports[0], "cluster", "keyslot", key))
    nodes = [line.split() for line in redis(ports[0], "cluster", "nodes").splitlines() if line]
    for node in nodes:
        if "master" not in node[2]:
            continue
        for slots in node[8:]:
            low, _, high = slots.partition("-")
            if int(low) <= slot <= int(high or low):
                replica = next(n for n in nodes if n[3] == node[0])
                port = int(node[1].split("@")[0].rsplit(":", 1)[1])
                pid = next(int(line.split(":")[1]) for line in redis(port, "info", "server").splitlines()
                           if line.startswith("process_id:"))
                return port, pid, int(replica[1].split("@")[0].rsplit(":", 1)[1])
    raise SystemExit(f"no master serves slot {slot}")


class Writer(threading.Thread):
    def __init__(self, number, args, stop):
        super().__init__(daemon=True)
        self.number, self.args, self.stop = number, args, stop
        self.writes = []  # (sent, answered, status, mac)

    def run(self):
        connection = None
        for n in range(1_000_000):
            if self.stop.is_set():
                return
            mac = 1_000_000_000 + self.number * 1_000_000 + n
            body = json.dumps([{"group": "freeze", "mac": mac, "extra": {"writer": self.number}}])
            sent = time.monotonic()
            try:
                if connection is None:
                    connection = http.client.HTTPConnection("127.0.0.1", self.args.port, timeout=self.args.timeout)
                connection.request("PUT", "/cards", body, {"authorization": f"Bearer {self.args.token}",
                                                           "content-type": "application/json"})
                response = connection.getresponse()
                response.read()
                status = response.status
            except (OSError, http.client.HTTPException):
                status = 0
                connection = None
            self.writes.append((sent, time.monotonic(), status, mac))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--token", required=True)
    parser.add_argument("--redis-ports", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--writers", type=int, default=24)
    parser.add_argument("--before", type=float, default=3)
    parser.add_argument("--freeze", type=float, default=30)
    parser.add_argument("--after", type=float, default=5)
    parser.add_argument("--timeout", type=float, default=120)
    args = parser.parse_args()

    master, pid, replica = card_slot_owner([int(p) for p in args.redis_ports.split(",")], args.key)
    print(f"card hash on the master at port {master} (pid {pid}), its replica at port {replica}")
    stop = threading.Event()
    writers = [Writer(i, args, stop) for i in range(args.writers)]
    for writer in writers:
        writer.start()
    time.sleep(args.before)

    frozen = time.monotonic()
    os.kill(pid, signal.SIGSTOP)
    promoted = None
    try:
        while time.monotonic() < frozen + args.freeze:
            if promoted is None and redis(replica, "role").startswith("master"):
                promoted = time.monotonic()
            time.sleep(0.05)
    finally:
        os.kill(pid, signal.SIGCONT)
    thawed = time.monotonic()
    time.sleep(args.after)
    stop.set()
    for writer in writers:
        writer.join(args.timeout + 5)

    writes = [w for writer in writers for w in writer.writes]
    promoted = promoted or thawed
    in_freeze = [w for w in writes if w[0] < thawed and w[1] > frozen]
    after_promotion = [w for w in writes if promoted <= w[0] < thawed]
    answered_in_freeze = [w for w in writes if frozen < w[1] < thawed and w[2] == 200]
    failed = [w for w in writes if w[2] != 200]

    connection = http.client.HTTPConnection("127.0.0.1", args.port, timeout=60)
    connection.request("GET", "/cards", headers={"authorization": f"Bearer {args.token}",
                                                 "accept-encoding": "identity"})
    stored = {card["mac"] for card in json.loads(connection.getresponse().read())}
    lost = [w for w in writes if w[2] == 200 and w[3] not in stored]
    lost_after = [w for w in lost if w[1] >= promoted]

    print(f"writes: {len(writes)}, answered 200: {len(writes) - len(failed)}, other: {len(failed)}")
    print(f"promotion: {promoted - frozen:.1f} s after SIGSTOP; SIGCONT after {thawed - frozen:.1f} s")
    print(f"longest wait of a write in flight during the freeze: "
          f"{max((w[1] - w[0] for w in in_freeze), default=0):.1f} s")
    first = min((w[1] for w in writes if promoted <= w[1] < thawed and w[2] == 200), default=None)
    print("first 200 after the promotion: " + (f"{first - frozen:.1f} s after SIGSTOP" if first else "none"))
    print(f"answered 200 during the freeze: {len(answered_in_freeze)}; writes sent after the promotion and "
          f"before SIGCONT: {len(after_promotion)}, answered 200: {sum(1 for w in after_promotion if w[2] == 200)}, "
          f"longest wait: {max((w[1] - w[0] for w in after_promotion), default=0):.2f} s")
    print(f"acknowledged writes lost: {len(lost)} (answered before the promotion: {len(lost) - len(lost_after)}, "
          f"after it: {len(lost_after)})")


if __name__ == "__main__":
    main()
