"""Clients and peers of the photo bench (bench/photo_budget.sh): clients that stop reading or
read slowly, timed requests, photo addresses that drip, and a proxy that delays a store.

usage: python3 photo_clients.py COMMAND PORT TOKEN ARGS...
  stuck N PATH SECONDS         N clients ask for PATH and read nothing; prints, for each, how
                               long after its last accepted byte the service closed it
  slow N PATH RATE             N clients read PATH at RATE bytes/s; prints the SHA-256 of each body
  fast PATH                    one read at full speed; prints the SHA-256 of its body
  time METHOD PATH [BODY [LIMIT]]
                               one request; prints "status seconds" ("none LIMIT" without an
                               answer within LIMIT seconds, default 120)
  drip PORT                    (no TOKEN) serves a head announcing 1000000 bytes, then a byte every 10 s
  delay PORT UPSTREAM MS       (no TOKEN) passes TCP to UPSTREAM, each piece of its reply MS late
  throttle PORT UPSTREAM RATE SCOPE
                               (no TOKEN) passes TCP to UPSTREAM at most RATE bytes/s each way,
                               for all connections together (SCOPE shared) or for each (each)
"""
import array
import asyncio
import fcntl
import hashlib
import http.client
import socket
import sys
import termios
import threading
import time


def request_bytes(path, token, method="GET", body=b""):
    head = f"{method} {path} HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer {token}\r\n"
    if body:
        head += f"content-type: application/json\r\ncontent-length: {len(body)}\r\n"
    return (head + "connection: close\r\n\r\n").encode() + body


def connect(port, window=None):
    sock = socket.socket()
    if window:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
    sock.connect(("127.0.0.1", port))
    return sock


def dechunk(raw):
    head, _, rest = raw.partition(b"\r\n\r\n")
    if b"transfer-encoding: chunked" not in head.lower():
        return rest
    body = bytearray()
    while True:
        line, _, rest = rest.partition(b"\r\n")
        size = int(line, 16)
        if size == 0:
            return bytes(body)
        body += rest[:size]
        rest = rest[size + 2:]


def queued(sock):
    size = array.array("i", [0])
    fcntl.ioctl(sock.fileno(), termios.FIONREAD, size)
    return size[0]


def service_sockets(port):
    """The established connections on the service's port, by client port."""
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    return {int(r[2].split(":")[1], 16) for r in rows if int(r[1].split(":")[1], 16) == port and r[3] == "01"}


def stuck(port, token, count, path, seconds):
    clients = []
    for _ in range(count):
        sock = connect(port, window=4096)
        sock.sendall(request_bytes(path, token))
        clients.append(sock)
    # A client's last accepted byte: when its receive queue stopped growing.
    last = {sock.getsockname()[1]: time.time() for sock in clients}
    sizes = {}
    closed = {}
    end = time.time() + seconds
    while time.time() < end and len(closed) < count:
        open_now = service_sockets(port)
        for sock in clients:
            mine = sock.getsockname()[1]
            if mine in closed:
                continue
            if queued(sock) != sizes.get(mine):
                sizes[mine] = queued(sock)
                last[mine] = time.time()
            if mine not in open_now:
                closed[mine] = time.time() - last[mine]
        time.sleep(0.2)
    for sock in clients:
        mine = sock.getsockname()[1]
        print(f"closed {closed[mine]:.1f} s after its last accepted byte" if mine in closed else "still open")


def slow(port, token, count, path, rate):
    digests = [None] * count

    def run(i):
        sock = connect(port, window=64 * 1024)
        sock.sendall(request_bytes(path, token))
        raw = bytearray()
        piece = max(1, rate // 16)
        while True:
            data = sock.recv(piece)
            if not data:
                break
            raw += data
            time.sleep(len(data) / rate)
        digests[i] = hashlib.sha256(dechunk(bytes(raw))).hexdigest()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for d in digests:
        print(d)


def fast(port, token, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.request("GET", path, headers={"authorization": f"Bearer {token}"})
    print(hashlib.sha256(conn.getresponse().read()).hexdigest())


def timed(port, token, method, path, body="", limit=120):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=limit)
    start = time.perf_counter()
    headers = {"authorization": f"Bearer {token}", "content-type": "application/json"}
    try:
        conn.request(method, path, body=body.encode() or None, headers=headers)
        response = conn.getresponse()
        response.read()
        print(f"{response.status} {time.perf_counter() - start:.3f}")
    except socket.timeout:
        print(f"none {limit}")


async def drip(port):
    async def serve(reader, writer):
        await reader.readuntil(b"\r\n\r\n")
        writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: 1000000\r\n\r\n")
        try:
            while True:
                writer.write(b"x")
                await writer.drain()
                await asyncio.sleep(10)
        except (ConnectionError, OSError):
            pass

    server = await asyncio.start_server(serve, "127.0.0.1", port)
    await server.serve_forever()


async def delay(port, upstream, ms):
    async def pipe(reader, writer, late):
        try:
            while data := await reader.read(64 * 1024):
                if late:
                    await asyncio.sleep(ms / 1000)
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        writer.close()

    async def serve(client_reader, client_writer):
        store_reader, store_writer = await asyncio.open_connection("127.0.0.1", upstream)
        await asyncio.gather(pipe(client_reader, store_writer, False), pipe(store_reader, client_writer, True))

    server = await asyncio.start_server(serve, "127.0.0.1", port)
    await server.serve_forever()


class Direction:
    """One way of a link: when it is free again."""

    def __init__(self, rate):
        self.rate = rate
        self.free_at = time.monotonic()

    async def carry(self, size):
        now = time.monotonic()
        self.free_at = max(self.free_at, now) + size / self.rate
        await asyncio.sleep(self.free_at - now)


async def throttle(port, upstream, rate, scope):
    """A slow link to UPSTREAM. Its own buffers are small, so that, as at the far end of a real
    link, bytes are acknowledged about as fast as they pass: a deep buffer in front of the
    throttle would take a body at once and then hold it."""
    shared = (Direction(rate), Direction(rate))

    async def pump(reader, writer, direction):
        try:
            while data := await reader.read(16384):
                await direction.carry(len(data))
                writer.write(data)
                await writer.drain()
        except ConnectionError:
            pass
        finally:
            writer.close()

    async def serve(client_reader, client_writer):
        try:
            store_reader, store_writer = await asyncio.open_connection("127.0.0.1", upstream)
        except OSError:
            client_writer.close()
            return
        outward, inward = shared if scope == "shared" else (Direction(rate), Direction(rate))
        await asyncio.gather(pump(client_reader, store_writer, outward), pump(store_reader, client_writer, inward))

    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
    listener.bind(("127.0.0.1", port))
    server = await asyncio.start_server(serve, sock=listener, limit=16384)
    async with server:
        await server.serve_forever()


def main(argv):
    command = argv[0]
    if command == "throttle":
        return asyncio.run(throttle(int(argv[1]), int(argv[2]), float(argv[3]), argv[4]))
    if command == "drip":
        return asyncio.run(drip(int(argv[1])))
    if command == "delay":
        return asyncio.run(delay(int(argv[1]), int(argv[2]), int(argv[3])))
    port, token, args = int(argv[1]), argv[2], argv[3:]
    if command == "stuck":
        stuck(port, token, int(args[0]), args[1], float(args[2]))
    elif command == "slow":
        slow(port, token, int(args[0]), args[1], int(args[2]))
    elif command == "fast":
        fast(port, token, args[0])
    elif command == "time":
        timed(port, token, *args[:3], *[float(a) for a in args[3:4]])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
