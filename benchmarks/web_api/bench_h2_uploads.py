#!/usr/bin/python3
"""Uploads on one HTTP/2 connection against as many HTTP/1 connections, over
a slow round trip (not run by CI).

  /usr/bin/python3 benchmarks/web_api/bench_h2_uploads.py [--build BUILD_DIR] [--uploads N] [--size BYTES]
                                                          [--rtt-ms MS] [--rounds R]

A proxy on loopback holds every byte half the round trip each way. Through
it, N uploads (PUT /acq/misc-data, each to an acquisition of its own) go
once on one HTTP/2 connection (the h2 package) and once on N HTTP/1
connections at the same time; printed: the time until every one is
answered, and their statuses.
"""
import argparse
import asyncio
import concurrent.futures
import os
import pathlib
import socket
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
METADATA = "params:\n  model: x\nregisters: {}\n"


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(ROOT / "build"))
    p.add_argument("--uploads", type=int, default=40)
    p.add_argument("--size", type=int, default=256 << 10)
    p.add_argument("--rtt-ms", type=float, default=50)
    p.add_argument("--rounds", type=int, default=3)
    return p.parse_args()


class DelayProxy:
    """Every byte waits `delay` seconds before it goes on, either way."""

    def __init__(self, upstream_port, delay):
        self.upstream_port, self.delay = upstream_port, delay
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        threading.Thread(target=self._run, args=(ready,), daemon=True).start()
        ready.wait()

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)
        server = self.loop.run_until_complete(asyncio.start_server(self._serve, "127.0.0.1", 0))
        self.port = server.sockets[0].getsockname()[1]
        ready.set()
        self.loop.run_forever()

    async def _serve(self, client_reader, client_writer):
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", self.upstream_port)
        await asyncio.gather(self._carry(client_reader, server_writer), self._carry(server_reader, client_writer))

    async def _carry(self, reader, writer):
        queue = asyncio.Queue()

        async def out():
            while (item := await queue.get()) is not None:
                due, data = item
                await asyncio.sleep(max(0.0, due - time.monotonic()))
                writer.write(data)
                await writer.drain()
            writer.close()

        sender = asyncio.ensure_future(out())
        while data := await reader.read(65536):
            queue.put_nowait((time.monotonic() + self.delay, data))
        queue.put_nowait(None)
        await sender


def h2_uploads(port, uploads, body):
    import h2.config
    import h2.connection
    import h2.events
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    sock = socket.create_connection(("127.0.0.1", port))
    conn.initiate_connection()
    pending = {}
    for i in range(uploads):
        stream_id = conn.get_next_available_stream_id()
        conn.send_headers(stream_id, [(":method", "PUT"),
                                      (":path", f"/acq/misc-data?acquisition=a{i}&type=readout_metadata"),
                                      (":scheme", "http"), (":authority", "t"), ("content-length", str(len(body)))])
        pending[stream_id] = 0
    statuses = {}
    while len(statuses) < uploads:
        for stream_id, sent in list(pending.items()):
            room = min(conn.local_flow_control_window(stream_id), conn.max_outbound_frame_size, len(body) - sent)
            while room > 0:
                conn.send_data(stream_id, body[sent:sent + room], end_stream=sent + room == len(body))
                sent += room
                room = min(conn.local_flow_control_window(stream_id), conn.max_outbound_frame_size, len(body) - sent)
            if sent == len(body):
                del pending[stream_id]
            else:
                pending[stream_id] = sent
        sock.sendall(conn.data_to_send())
        data = sock.recv(65536)
        if not data:
            break
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                statuses[event.stream_id] = int(dict(event.headers)[b":status"])
            elif isinstance(event, h2.events.StreamReset):
                statuses[event.stream_id] = f"reset {event.error_code}"
                pending.pop(event.stream_id, None)
        sock.sendall(conn.data_to_send())
    sock.close()
    return statuses


def h1_upload(port, i, body):
    import requests
    with requests.Session() as session:
        session.trust_env = False
        try:
            return session.put(f"http://127.0.0.1:{port}/acq/misc-data", data=body, timeout=120,
                               params={"acquisition": f"a{i}", "type": "readout_metadata"}).status_code
        except requests.RequestException as e:
            return type(e).__name__


def summary(statuses):
    counts = {}
    for s in statuses:
        counts[s] = counts.get(s, 0) + 1
    return ", ".join(f"{n} x {s}" for s, n in sorted(counts.items(), key=str))


def main():
    args = parse_args()
    sys.path.insert(0, str(pathlib.Path(args.build) / "python"))
    os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp(prefix="vumi-bench-logs-"))
    import zederid_or
    body = os.urandom(args.size)
    with tempfile.TemporaryDirectory() as root:
        for i in range(args.uploads):
            os.mkdir(f"{root}/a{i}")
            pathlib.Path(f"{root}/a{i}/metadata.yml").write_text(METADATA)
        server = zederid_or.Server(("127.0.0.1", 0), root)
        server.start()
        devnull = os.open(os.devnull, os.O_WRONLY)
        saved = os.dup(1)
        try:
            proxy = DelayProxy(server.address[1], args.rtt_ms / 2000)
            print(f"{args.uploads} uploads of {args.size} bytes, {args.rtt_ms:g} ms round trip, build {args.build}")
            for round_ in range(args.rounds):
                os.dup2(devnull, 1)
                start = time.monotonic()
                h2 = h2_uploads(proxy.port, args.uploads, body)
                h2_took = time.monotonic() - start
                start = time.monotonic()
                with concurrent.futures.ThreadPoolExecutor(args.uploads) as pool:
                    h1 = list(pool.map(lambda i: h1_upload(proxy.port, i, body), range(args.uploads)))
                h1_took = time.monotonic() - start
                os.dup2(saved, 1)
                print(f"round {round_ + 1}: HTTP/2, one connection: {h2_took:6.2f} s ({summary(h2.values())}); "
                      f"HTTP/1, {args.uploads} connections: {h1_took:6.2f} s ({summary(h1)})")
        finally:
            os.dup2(saved, 1)
            server.stop()


if __name__ == "__main__":
    main()
