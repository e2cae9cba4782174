#!/usr/bin/python3
"""What a few slow or silent clients hold of what every client needs (not
run by CI).

  /usr/bin/python3 benchmarks/web_api/bench_holders.py [--build BUILD_DIR] [--case CASE ...] [--wait S]

Serves the routes from a child process (benchmarks/routes/bench_large_bodies.py
makes the acquisition "a" with a 256 MiB event and runs the child) and, per
case, prints what the server holds and whether another client is answered:

  slow-h1     three HTTP/1 PUT /acq/misc-data announcing 256 MiB that send one
              byte every 20 s: how long a 10-byte PUT waits for its answer,
              and whether the three are still connected after --wait s;
  slow-h2     the same as three HTTP/2 streams on one connection that send one
              byte and then nothing; also whether the connection was closed
              and which streams were reset;
  held        300 (--held) HTTP/1 bodies of 2,000,000 B held one byte short
              of their end: the server's resident memory above what it held
              before, how many were refused, whether a new client's GET
              /acq/output is answered meanwhile, and the memory again after
              --wait s;
  unread-h1   300 HTTP/1 GET /acq/event of the 256 MiB event never read: the
              server's open descriptors, whether a new client's GET
              /acq/output is answered within 10 s meanwhile, and the
              descriptors again after --wait s;
  unread-h2   20 HTTP/2 connections x 100 GET /acq/event with the stream
              window at 0: the same, with the server limited to 1,024
              descriptors, and whether a new client's GET /acq/output is
              answered within 10 s meanwhile;
  short-h2    20 HTTP/2 connections x 100 GET /acq/event of a 256 KiB event
              (acquisition "s") with the stream window at 0: the server's
              resident memory above what it held before, the answers' status
              counts, and a new client's GET of a 1 MiB event meanwhile;
  places-h2   3 HTTP/2 connections x 100 GET /acq/event of the 256 MiB event
              with the stream window at 0, the server limited to 1,024
              descriptors: the 200 answers each connection got, and a new
              client's GET of a 1 MiB event meanwhile;
  trickle-h1  520 HTTP/1 connections, the server limited to 1,024
              descriptors (a cap of 512), each sending a byte of its request
              head every 4 s (a closed one connects again): whether a new
              client's GET /acq/output is answered, once every 4 s over 24 s;
  stalled-h2  the same with 520 HTTP/2 connections, each holding one upload
              stream that sends nothing (a reset one is opened again);
  streams-h2  one HTTP/2 connection, 100 streams x GET of a 1 MiB event,
              read at full speed: the answers' status counts;
  full-h2     4 HTTP/2 connections x 100 GETs of a 256 KiB event at once,
              read at full speed: the answers' status counts;
  flood-silent  the server limited to 1,024 descriptors (a cap of 512), 520
              connections from 127.0.0.1 that send nothing, each opened
              again as soon as the server closes it; meanwhile honest
              clients from 127.0.0.2, --tries times each: an HTTP/2 client
              that sends its first HEADERS 50 ms after its preface (and the
              same from 127.0.0.1), an HTTP/2 GET /board/raw to a board that
              does not answer (408), an HTTP/1 and an HTTP/2 1 MB upload
              that pauses 3 s, a request head in two writes 3 s apart, and a
              head sent a byte every 0.3 s: how many got their answer;
  flood-trickle  the same, the 520 each sending a byte of a request head
              every 4 s;
  idle-slow   600 idle keep-alive connections and 600 newcomers that send
              nothing (1,024 descriptors), all from 127.0.0.1, and a client
              sending its head a byte every 0.5 s: whether it is answered.
"""
import argparse
import os
import pathlib
import resource
import select
import socket
import struct
import sys
import tempfile
import threading
import time

import requests

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "benchmarks" / "routes"))
import bench_large_bodies as large  # noqa: E402

import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.events  # noqa: E402
import h2.exceptions  # noqa: E402
import h2.settings  # noqa: E402

MIB = 1 << 20
CASES = ["slow-h1", "slow-h2", "held", "unread-h1", "unread-h2", "short-h2", "places-h2", "trickle-h1", "stalled-h2",
         "streams-h2", "full-h2", "flood-silent", "flood-trickle", "idle-slow"]


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(ROOT / "build"))
    p.add_argument("--case", nargs="*", choices=CASES, default=CASES)
    p.add_argument("--wait", type=float, default=40.0, help="seconds before the second look")
    p.add_argument("--held", type=int, default=300, help="bodies in the held case")
    p.add_argument("--tries", type=int, default=5, help="tries of each honest client in the flood cases")
    return p.parse_args()


def warm(child):
    """Requests on fresh connections, so that the descriptors a running
    server keeps (its connection threads' reactors, the chunk tables) are
    open before anything is counted."""
    for _ in range(32):
        large.session().head(child.base + "/acq/event", params={"acquisition": "a", "index": 0}, timeout=10)


def port_of(child):
    return int(child.base.rsplit(":", 1)[1])


def connect(child, rcvbuf=None, source=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if source:
        sock.bind((source, 0))
    if rcvbuf:
        # Little room in the client's buffers: what the server cannot send
        # stays with the server.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.connect(("127.0.0.1", port_of(child)))
    return sock


def descriptors(child):
    return len(os.listdir(f"/proc/{child.proc.pid}/fd"))


def closed(sock, wait=0.0):
    """True when the server has closed `sock` (read EOF or reset)."""
    sock.settimeout(wait if wait > 0 else 0.001)
    try:
        while True:
            if not sock.recv(65536):
                return True
    except (socket.timeout, BlockingIOError):
        return False
    except OSError:
        return True


def timed_get_output(child, limit=10.0):
    """Seconds until GET /acq/output is answered, or None past `limit`."""
    start = time.monotonic()
    try:
        large.session().get(child.base + "/acq/output", timeout=limit)
    except requests.RequestException:
        return None
    return time.monotonic() - start


def timed_small_put(child, limit):
    start = time.monotonic()
    try:
        r = large.session().put(child.base + "/acq/misc-data",
                                params={"acquisition": "a", "type": "timing_calibration"},
                                data=b"0123456789", timeout=limit)
    except requests.RequestException:
        return None, None
    return time.monotonic() - start, r.status_code


def seconds(value, limit):
    return f"{value:.2f} s" if value is not None else f"no answer in {limit:.0f} s"


def slow_h1(child, args):
    before = child.status("VmRSS")
    holders = []
    for _ in range(3):
        sock = connect(child)
        sock.sendall(b"PUT /acq/misc-data?acquisition=a&type=readout_metadata HTTP/1.1\r\nHost: b\r\n"
                     b"Content-Length: 268435456\r\n\r\nx")
        holders.append(sock)
    stop = threading.Event()

    def drip():
        while not stop.wait(20):
            for sock in holders:
                try:
                    sock.sendall(b"x")
                except OSError:
                    pass

    threading.Thread(target=drip, daemon=True).start()
    time.sleep(0.5)
    print(f"slow-h1: server resident memory with the 3 slow uploads +{(child.status('VmRSS') - before) / 1e6:.0f} MB")
    took, status = timed_small_put(child, 30)
    print(f"slow-h1: 10-byte PUT beside 3 slow uploads: {seconds(took, 30)} (status {status})")
    time.sleep(max(0.0, args.wait - 30 if took is None else args.wait))
    print(f"slow-h1: slow uploads still connected after {args.wait:.0f} s: "
          f"{sum(not closed(s) for s in holders)} of 3")
    stop.set()
    for sock in holders:
        sock.close()


class H2Client:
    """One HTTP/2 connection read on a thread of its own."""

    def __init__(self, child, window=None, rcvbuf=None, full_speed=False, source=None):
        config = h2.config.H2Configuration(client_side=True)
        self.full_speed = full_speed
        self.ended = set()
        self.conn = h2.connection.H2Connection(config)
        if window is not None:
            self.conn.local_settings = h2.settings.Settings(
                client=True, initial_values={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
        self.sock = connect(child, rcvbuf, source)
        self.settings = threading.Event()  # the server's SETTINGS came
        self.lock = threading.Lock()
        self.reset = set()
        self.responses = {}
        self.closed = False
        with self.lock:
            self.conn.initiate_connection()
            self.sock.sendall(self.conn.data_to_send())
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                self.closed = True
                return
            with self.lock:
                for event in self.conn.receive_data(data):
                    if isinstance(event, h2.events.StreamReset):
                        self.reset.add(event.stream_id)
                    if isinstance(event, h2.events.ResponseReceived):
                        self.responses[event.stream_id] = dict(event.headers)[b":status"]
                    if isinstance(event, h2.events.ConnectionTerminated):
                        self.closed = True
                    if isinstance(event, h2.events.StreamEnded):
                        self.ended.add(event.stream_id)
                    if isinstance(event, h2.events.RemoteSettingsChanged):
                        self.settings.set()
                    if isinstance(event, h2.events.DataReceived) and self.full_speed:
                        # Taken at once: the windows open again.
                        self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                try:
                    self.sock.sendall(self.conn.data_to_send())
                except OSError:
                    pass

    def request(self, method, path, headers=(), end=True):
        with self.lock:
            stream_id = self.conn.get_next_available_stream_id()
            self.conn.send_headers(stream_id, [(":method", method), (":path", path), (":scheme", "http"),
                                               (":authority", "bench")] + list(headers), end_stream=end)
            self.sock.sendall(self.conn.data_to_send())
        return stream_id

    def data(self, stream_id, payload, end=False):
        with self.lock:
            self.conn.send_data(stream_id, payload, end_stream=end)
            self.sock.sendall(self.conn.data_to_send())

    def send_all(self, stream_id, payload, end=True, limit=30.0):
        """Sends `payload` on `stream_id` as the windows allow."""
        deadline = time.monotonic() + limit
        while payload and time.monotonic() < deadline and not self.closed:
            with self.lock:
                room = min(self.conn.local_flow_control_window(stream_id), self.conn.max_outbound_frame_size)
            if room <= 0:
                time.sleep(0.01)
                continue
            piece, payload = payload[:room], payload[room:]
            self.data(stream_id, piece, end=end and not payload)

    def status(self, stream_id, limit=30.0):
        """The stream's answer status once it ended, or None."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and not self.closed and stream_id not in self.reset:
            if stream_id in self.ended:
                return int(self.responses[stream_id])
            time.sleep(0.01)
        return int(self.responses[stream_id]) if stream_id in self.ended else None


def slow_h2(child, args):
    client = H2Client(child)
    streams = [client.request("PUT", "/acq/misc-data?acquisition=a&type=readout_metadata",
                              [("content-length", str(256 * MIB))], end=False) for _ in range(3)]
    for stream_id in streams:
        client.data(stream_id, b"x")
    time.sleep(0.5)
    took, status = timed_small_put(child, 30)
    print(f"slow-h2: 10-byte PUT beside 3 slow streams: {seconds(took, 30)} (status {status})")
    time.sleep(max(0.0, args.wait - 30 if took is None else args.wait))
    print(f"slow-h2: after {args.wait:.0f} s: streams reset {len(client.reset & set(streams))} of 3, "
          f"connection closed: {client.closed}")
    client.sock.close()


def held(child, args):
    before = child.status("VmRSS")
    body = 2_000_000
    socks = []

    def hold():
        sock = connect(child)
        try:
            sock.sendall(b"PUT /acq/misc-data?acquisition=a&type=readout_metadata HTTP/1.1\r\nHost: b\r\n"
                         + f"Content-Length: {body}\r\n\r\n".encode() + b"x" * (body - 1))
        except OSError:
            pass  # refused before it was all sent
        socks.append(sock)

    threads = [threading.Thread(target=hold) for _ in range(args.held)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    # What was sent may still be on its way: the most the server held over
    # 15 s (within the 30 s a silent body is kept).
    most = 0
    for _ in range(30):
        most = max(most, child.status("VmRSS") - before)
        time.sleep(0.5)
    refused = 0
    for sock in socks:
        sock.settimeout(0.001)
        try:
            refused += b" 503 " in sock.recv(4096)
        except OSError:
            pass
    print(f"held: {args.held} bodies of 2,000,000 B one byte short: server resident memory "
          f"up to +{most / 1e6:.0f} MB, {refused} answered 503")
    took = timed_get_output(child)
    print(f"held: a new client's GET /acq/output meanwhile: {seconds(took, 10)}")
    time.sleep(max(0.0, args.wait - 15))
    print(f"held: after {args.wait:.0f} s: server resident memory +{(child.status('VmRSS') - before) / 1e6:.0f} MB, "
          f"descriptors {descriptors(child)}")
    for sock in socks:
        sock.close()


def unread_h1(child, args):
    before = descriptors(child)
    socks = []
    for _ in range(300):
        sock = connect(child, rcvbuf=4096)
        sock.sendall(b"GET /acq/event?acquisition=a&index=0 HTTP/1.1\r\nHost: b\r\n\r\n")
        socks.append(sock)
    time.sleep(3)
    print(f"unread-h1: 300 unread GETs of a 256 MiB event: server descriptors {descriptors(child)} "
          f"(before {before})")
    print(f"unread-h1: a new client's GET /acq/output meanwhile: {seconds(timed_get_output(child), 10)}")
    time.sleep(args.wait)
    # (The clients cannot tell a close from here: what the server had sent
    # still sits before it. The server's descriptors tell.)
    print(f"unread-h1: after {args.wait:.0f} s: server descriptors {descriptors(child)}")
    for sock in socks:
        sock.close()


def stalled_clients(child, count, path):
    """`count` HTTP/2 connections, each with 100 GETs of `path` and the
    stream window at 0, given 3 s to be answered."""
    clients = []
    for _ in range(count):
        client = H2Client(child, window=0, rcvbuf=65536)
        for _ in range(100):
            client.request("GET", path)
        clients.append(client)
    time.sleep(3)
    return clients


def unread_h2(child, args):
    resource.prlimit(child.proc.pid, resource.RLIMIT_NOFILE, (1024, 1024))
    before = descriptors(child)
    clients = stalled_clients(child, 20, "/acq/event?acquisition=a&index=0")
    answered = sum(len(c.responses) for c in clients)
    print(f"unread-h2: 20 x 100 GETs with window 0 (server limited to 1,024 descriptors): "
          f"server descriptors {descriptors(child)} (before {before}), {answered} answer heads")
    print(f"unread-h2: a new client's GET /acq/output meanwhile: {seconds(timed_get_output(child), 10)}")
    time.sleep(args.wait)
    reset = sum(len(c.reset) for c in clients)
    print(f"unread-h2: after {args.wait:.0f} s: server descriptors {descriptors(child)}, streams reset {reset}, "
          f"connections closed {sum(c.closed for c in clients)} of 20")
    for client in clients:
        client.sock.close()


def make_short_events(root):
    """The acquisition "s": a 256 KiB event (index 0) and a 1 MiB one (index 1)."""
    sizes = [256 << 10, MIB]
    (root / "s").mkdir()
    (root / "s" / "metadata.yml").write_text(large.METADATA)
    with open(root / "s" / "0.bin", "wb") as f:
        f.write(struct.pack("<II", 1, 0))
        for size in sizes:
            f.write(os.urandom(size))
    offsets = [8, 8 + sizes[0]]
    (root / "s" / "0.idx").write_bytes(b"".join(struct.pack("<II", o, n) for o, n in zip(offsets, sizes)))


def timed_long_get(child, limit=10.0):
    """Seconds and status of a GET of the 1 MiB event, read whole."""
    start = time.monotonic()
    try:
        r = large.session().get(child.base + "/acq/event", params={"acquisition": "s", "index": 1}, timeout=limit)
    except requests.RequestException:
        return None, None
    return time.monotonic() - start, (r.status_code, len(r.content))


def statuses(clients):
    counts = {}
    for client in clients:
        for status in client.responses.values():
            counts[status.decode()] = counts.get(status.decode(), 0) + 1
    return counts


def short_h2(child, args):
    before = child.status("VmRSS")
    clients = stalled_clients(child, 20, "/acq/event?acquisition=s&index=0")
    print(f"short-h2: 20 x 100 GETs of a 256 KiB event with window 0: server resident memory "
          f"+{(child.status('VmRSS') - before) / 1e6:.0f} MB, answers {statuses(clients)}")
    took, got = timed_long_get(child)
    print(f"short-h2: a new client's GET of a 1 MiB event meanwhile: {seconds(took, 10)} {got}")
    for client in clients:
        client.sock.close()


def places_h2(child, args):
    resource.prlimit(child.proc.pid, resource.RLIMIT_NOFILE, (1024, 1024))
    clients = stalled_clients(child, 3, "/acq/event?acquisition=a&index=0")
    held = [sum(s == b"200" for s in c.responses.values()) for c in clients]
    print(f"places-h2: 3 x 100 GETs of a 256 MiB event with window 0 (1,024 descriptors): 200 answers per "
          f"connection {held}, answers {statuses(clients)}")
    took, got = timed_long_get(child)
    print(f"places-h2: a new client's GET of a 1 MiB event meanwhile: {seconds(took, 10)} {got}")
    for client in clients:
        client.sock.close()


def flooded(child, make, keep, label):
    """The server limited to 1,024 descriptors, a Flood of 520 (`make`,
    `keep`) and meanwhile a new client's GET /acq/output every 4 s over
    24 s."""
    resource.prlimit(child.proc.pid, resource.RLIMIT_NOFILE, (1024, 1024))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    flood = Flood(520, make, keep)
    time.sleep(6)
    answered = 0
    for _ in range(6):
        time.sleep(4)
        answered += timed_get_output(child, 5) is not None
    flood.close()
    print(f"{label}: new clients answered {answered} of 6; the 520 made again {flood.remade} times")


class Flood:
    """`count` connections made by `make`, each kept going by `keep` every
    4 s on a thread of its own; one the server closed is made again."""

    def __init__(self, count, make, keep):
        self.stop = threading.Event()
        self.remade = 0
        self.holders = [None] * count
        for i in range(count):
            threading.Thread(target=self.hold, args=(i, make, keep), daemon=True).start()

    def hold(self, i, make, keep):
        time.sleep(4 * i / len(self.holders))  # spread over the 4 s
        while not self.stop.is_set():
            try:
                holder = make()
                while not self.stop.wait(4):
                    if not keep(holder):
                        break
                self.remade += 1
            except (OSError, h2.exceptions.ProtocolError):
                self.stop.wait(0.1)

    def close(self):
        self.stop.set()


def trickle_h1(child, args):
    head = b"GET /acq/output HTTP/1.1\r\nHost: bench\r\nX-Padding: " + b"p" * 64

    def make():
        sock = connect(child)
        sock.sendall(head[:1])
        return [sock, 1]

    def keep(holder):
        sock, at = holder
        if closed(sock) or at >= len(head):
            sock.close()
            return False
        try:
            sock.sendall(head[at:at + 1])
        except OSError:
            sock.close()
            return False
        holder[1] += 1
        return True

    flooded(child, make, keep, "trickle-h1: 520 heads trickling a byte every 4 s")


def stalled_h2(child, args):
    path = "/acq/misc-data?acquisition=a&type=readout_metadata"

    def make():
        client = H2Client(child)
        stream_id = client.request("PUT", path, [("content-length", "1000")], end=False)
        return [client, stream_id]

    def keep(holder):
        client, stream_id = holder
        if client.closed:
            client.sock.close()
            return False
        if stream_id in client.reset or stream_id in client.responses:
            holder[1] = client.request("PUT", path, [("content-length", "1000")], end=False)
        return True

    flooded(child, make, keep, "stalled-h2: 520 connections each holding an upload that sends nothing")


class Reconnecting:
    """`count` connections from `source` that send nothing (or, with
    `trickle`, a byte of a request head every 4 s), each opened again as
    soon as the server closes it, on a few threads."""

    def __init__(self, child, count, source, trickle):
        self.stop = threading.Event()
        self.remade = 0
        self.threads = [threading.Thread(target=self.run, args=(child, count // 8 + (i < count % 8), source, trickle),
                                         daemon=True) for i in range(8)]
        for t in self.threads:
            t.start()

    def run(self, child, count, source, trickle):
        head = b"GET /acq/output HTTP/1.1\r\nHost: bench\r\nX-Padding: " + b"p" * 64

        def make():
            try:
                sock = connect(child, source=source)
                sock.setblocking(False)
                if trickle:
                    sock.send(head[:1])
                return sock
            except OSError:
                return None

        socks = [make() for _ in range(count)]
        sent = [1] * count
        last_trickle = time.monotonic()
        while not self.stop.is_set():
            poller = select.poll()
            for sock in socks:
                if sock is not None:
                    poller.register(sock, select.POLLIN)
            readable = {fd for fd, _ in poller.poll(50)}
            for i, sock in enumerate(socks):
                gone = sock is None
                if not gone and sock.fileno() in readable:
                    try:
                        gone = not sock.recv(4096)
                    except BlockingIOError:
                        pass
                    except OSError:
                        gone = True
                if gone:
                    if sock is not None:
                        sock.close()
                        self.remade += 1
                    socks[i], sent[i] = make(), 1
            if trickle and time.monotonic() - last_trickle >= 4:
                last_trickle = time.monotonic()
                for i, sock in enumerate(socks):
                    if sock is not None and sent[i] < len(head):
                        try:
                            sock.send(head[sent[i]:sent[i] + 1])
                            sent[i] += 1
                        except OSError:
                            pass
        for sock in socks:
            if sock is not None:
                sock.close()

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join()


MB_BODY = b"x" * 1_000_000
MISC = "/acq/misc-data?acquisition=a&type=readout_metadata"


def h1_answer(sock, limit=30.0):
    """The status of the answer on `sock`, or None when it closed first."""
    sock.settimeout(limit)
    got = b""
    try:
        while b"\r\n" not in got:
            piece = sock.recv(65536)
            if not piece:
                return None
            got += piece
    except OSError:
        return None
    return int(got.split(b" ", 2)[1])


def h2_late(child, source, path="/acq/output", body=None):
    client = H2Client(child, source=source)
    try:
        client.settings.wait(10)
        time.sleep(0.05)
        headers = [("content-type", "application/json")] if body else []
        stream_id = client.request("GET", path, headers, end=body is None)
        if body:
            client.data(stream_id, body, end=True)
        return client.status(stream_id)
    except (OSError, h2.exceptions.ProtocolError):
        return None  # closed before its request
    finally:
        client.sock.close()


def h1_upload_pause(child, source):
    sock = connect(child, source=source)
    try:
        sock.sendall(f"PUT {MISC} HTTP/1.1\r\nHost: b\r\nContent-Length: {len(MB_BODY)}\r\n\r\n".encode()
                     + MB_BODY[:500_000])
        time.sleep(3)
        sock.sendall(MB_BODY[500_000:])
        return h1_answer(sock)
    except OSError:
        return None
    finally:
        sock.close()


def h2_upload_pause(child, source):
    client = H2Client(child, source=source)
    try:
        stream_id = client.request("PUT", MISC, [("content-length", str(len(MB_BODY)))], end=False)
        client.send_all(stream_id, MB_BODY[:500_000], end=False)
        time.sleep(3)
        client.send_all(stream_id, MB_BODY[500_000:])
        return client.status(stream_id)
    except (OSError, h2.exceptions.ProtocolError):
        return None
    finally:
        client.sock.close()


def h1_head_pieces(child, source, pieces, pause):
    sock = connect(child, source=source)
    try:
        for piece in pieces:
            sock.sendall(piece)
            time.sleep(pause)
        return h1_answer(sock)
    except OSError:
        return None
    finally:
        sock.close()


GET_HEAD = b"GET /acq/output HTTP/1.1\r\nHost: bench\r\n\r\n"


def silent_board(child):
    """Links the server to a UDP board that never answers: its board reads
    end 408."""
    board = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    board.bind(("127.0.0.1", 0))
    s = large.session()
    for target in ("/server/data-format?model=x&events=fafb&answers=fcfd",
                   f"/connection/udp?board=127.0.0.1:{board.getsockname()[1]}&receiver=127.0.0.1:0"):
        r = s.put(child.base + target, timeout=10)
        assert r.status_code == 200, (target, r.status_code, r.text)
    return board


def flood(child, args, trickle):
    resource.prlimit(child.proc.pid, resource.RLIMIT_NOFILE, (1024, 1024))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    board = silent_board(child)
    honest = [
        ("HTTP/2 HEADERS 50 ms after the preface", 200, lambda: h2_late(child, "127.0.0.2")),
        ("the same from the flood's address", 200, lambda: h2_late(child, "127.0.0.1")),
        ("HTTP/2 GET /board/raw, board silent", 408,
         lambda: h2_late(child, "127.0.0.2", "/board/raw", b'{"packages":["ad010000"]}')),
        ("HTTP/1 1 MB upload, 3 s pause", 200, lambda: h1_upload_pause(child, "127.0.0.2")),
        ("HTTP/2 1 MB upload, 3 s pause", 200, lambda: h2_upload_pause(child, "127.0.0.2")),
        ("head in two writes 3 s apart", 200,
         lambda: h1_head_pieces(child, "127.0.0.2", [GET_HEAD[:20], GET_HEAD[20:]], 3)),
        ("head a byte every 0.3 s", 200,
         lambda: h1_head_pieces(child, "127.0.0.2", [GET_HEAD[i:i + 1] for i in range(len(GET_HEAD))], 0.3)),
    ]
    flooding = Reconnecting(child, 520, "127.0.0.1", trickle)
    time.sleep(5)
    kind = "trickling a head byte every 4 s" if trickle else "sending nothing"
    try:
        for label, expected, run in honest:
            got = [run() for _ in range(args.tries)]
            print(f"flood-{'trickle' if trickle else 'silent'}: {label}: {got.count(expected)} of {args.tries} "
                  f"answered {expected} (got {got})", flush=True)
    finally:
        remade = flooding.remade
        flooding.close()
        board.close()
    print(f"flood-{'trickle' if trickle else 'silent'}: 520 connections {kind}, reconnected {remade} times")


def flood_silent(child, args):
    flood(child, args, False)


def flood_trickle(child, args):
    flood(child, args, True)


def idle_slow(child, args):
    resource.prlimit(child.proc.pid, resource.RLIMIT_NOFILE, (1024, 1024))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    results = []
    for _ in range(args.tries):
        idle = []
        for _ in range(600):
            sock = connect(child)
            sock.sendall(GET_HEAD)
            h1_answer(sock, 10)
            idle.append(sock)
        slow = connect(child)
        newcomers = []
        got = None
        try:
            for i, byte in enumerate(GET_HEAD):
                slow.sendall(bytes([byte]))
                for _ in range(600 // len(GET_HEAD) + 1):
                    if len(newcomers) < 600:
                        newcomers.append(connect(child))
                time.sleep(0.5)
            got = h1_answer(slow, 10)
        except OSError:
            pass
        left = sum(not closed(s) for s in idle)
        results.append(f"{got} ({left} idle left)")
        for sock in idle + newcomers + [slow]:
            sock.close()
        time.sleep(1)
    print(f"idle-slow: 600 idle, 600 newcomers, a head a byte every 0.5 s: {results}")


def full_speed(child, connections, per_connection, index, label):
    clients = [H2Client(child, full_speed=True) for _ in range(connections)]
    streams = [(c, c.request("GET", f"/acq/event?acquisition=s&index={index}"))
               for c in clients for _ in range(per_connection)]
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not all(s in c.ended or s in c.reset for c, s in streams):
        time.sleep(0.05)
    print(f"{label}: answers {statuses(clients)}, ended {sum(s in c.ended for c, s in streams)} "
          f"of {len(streams)}")
    for client in clients:
        client.sock.close()


def streams_h2(child, args):
    full_speed(child, 1, 100, 1, "streams-h2: 100 streams x 1 MiB on one connection")


def full_h2(child, args):
    full_speed(child, 4, 100, 0, "full-h2: 4 connections x 100 GETs of 256 KiB")


def main():
    args = parse_args()
    os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp(prefix="vumi-bench-logs-"))
    with tempfile.TemporaryDirectory(prefix="vumi-bench-holders-") as scratch:
        root = pathlib.Path(scratch) / "root"
        large.make_root(root)
        make_short_events(root)
        for case in args.case:
            # A fresh server for each case: what one case leaves does not count
            # toward the next.
            child = large.Child(pathlib.Path(args.build) / "python", root)
            try:
                warm(child)
                globals()[case.replace("-", "_")](child, args)
            finally:
                child.proc.kill()
                child.proc.wait(60)


if __name__ == "__main__":
    main()
