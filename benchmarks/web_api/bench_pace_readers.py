#!/usr/bin/python3
"""Honest slow clients against the pace of bodies and answers (not run by CI).

  /usr/bin/python3 benchmarks/web_api/bench_pace_readers.py [--build BUILD_DIR] [--cap S]

Serves an acquisition "a" holding one 64 MiB event from a server in this
process, over loopback with the system's socket buffers, and runs at once:

  readers   GET /acq/event taken steadily (a tick every 50 ms) at 8, 32 and
            128 KiB/s and 60 kB/s over HTTP/1; at 32 and 128 KiB/s over
            HTTP/2 with the protocol's 64 KiB windows, and at 16 KiB/s,
            60 kB/s and 128 KiB/s with 32 MiB windows (as browsers and
            curl open); and `curl --limit-rate` at 8k, 32k, 60k and 128k
            over HTTP/1 and 32k over HTTP/2 (curl's limiter takes in bursts
            with long pauses);
  bodies    a POST /acq body sent whole 25 s after its head; a 1 MB PUT
            /acq/misc-data as 500 KB, a 21 s pause, 500 KB; a 240 KB PUT at
            8 KB/s with a 9 s pause at 12 s.

Prints, per client, whether its answer came whole, was cut (and when), or
was still arriving when the run stopped after --cap s (default 120).
"""
import argparse
import pathlib
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
PARSER = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
PARSER.add_argument("--build", default=str(ROOT / "build"))
PARSER.add_argument("--cap", type=float, default=120)
ARGS = PARSER.parse_args()
sys.path.insert(0, str(pathlib.Path(ARGS.build) / "python"))
sys.path.insert(0, str(ROOT / "tests" / "support"))
import acqgen  # noqa: E402
import zederid_or  # noqa: E402

EVENT = b"\x11" * ((64 << 20) - 2) + b"\xfa\xfb"
TARGET = "/acq/event?acquisition=a&index=0"
METADATA = (b'{"metadata": "params:\\n  model: brisel_brisa\\n  channels: 8\\n  windows: 64\\n'
            b'  samples: 4\\nregisters: {}\\n"}')
results = {}


def paced_chunks(sock, rate, started):
    """What arrives on `sock`, taken at `rate` bytes a second from `started`
    until the cap; b"" once the server has closed (the last one)."""
    got = 0
    while time.monotonic() - started < ARGS.cap:
        allowed = int(rate * (time.monotonic() - started)) - got
        if allowed <= 0:
            time.sleep(0.05)
            continue
        try:
            chunk = sock.recv(min(allowed, 65536))
        except socket.timeout:
            continue
        except OSError:
            chunk = b""
        got += len(chunk)
        yield chunk
        if not chunk:
            return


def h1_request(sock):
    """Asks for the event over HTTP/1; the reader of what comes back."""
    sock.sendall(f"GET {TARGET} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
    got = 0

    def feed(chunk):
        nonlocal got
        got += len(chunk)
        return "whole" if got >= len(EVENT) + 60 else None
    return feed


def h2_request(sock, window):
    """Asks for the event over HTTP/2 (prior knowledge), opening the windows
    as the bytes are taken; `window`: the initial windows, when larger than
    the protocol's."""
    import h2.config
    import h2.connection
    import h2.events
    import h2.settings
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    if window:
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
        conn.increment_flow_control_window(window - 65535)
    conn.send_headers(1, [(":method", "GET"), (":path", TARGET), (":scheme", "http"), (":authority", "t")],
                      end_stream=True)
    sock.sendall(conn.data_to_send())

    def feed(chunk):
        verdict = None
        for event in conn.receive_data(chunk):
            if isinstance(event, h2.events.DataReceived):
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamReset):
                verdict = f"stream reset ({event.error_code})"
            elif isinstance(event, h2.events.StreamEnded):
                verdict = "whole"
        sock.sendall(conn.data_to_send())
        return verdict
    return feed


def steady(port, name, rate, http2=False, window=0):
    started = time.monotonic()
    sock = socket.create_connection(("127.0.0.1", port), timeout=1)
    feed = h2_request(sock, window) if http2 else h1_request(sock)
    got, verdict = 0, "still arriving at the cap"
    for chunk in paced_chunks(sock, rate, started):
        if not chunk:
            verdict = "connection closed"
            break
        got += len(chunk)
        verdict = feed(chunk) or verdict
        if not verdict.startswith("still"):
            break
    results[name] = f"{verdict} at {time.monotonic() - started:.1f} s, {got} bytes"
    sock.close()


def curl(port, name, rate, http2=False):
    started = time.monotonic()
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", "--limit-rate", rate,
            "--max-time", str(ARGS.cap)] + (["--http2-prior-knowledge"] if http2 else [])
    done = subprocess.run(args + [f"http://127.0.0.1:{port}{TARGET}"], capture_output=True, text=True)
    got = int(done.stdout or 0)
    verdict = ("whole" if got == len(EVENT) else
               "still arriving at the cap" if done.returncode == 28 else f"cut (curl exit {done.returncode})")
    results[name] = f"{verdict} at {time.monotonic() - started:.1f} s, {got} bytes"


def body(port, name, method, path, length, steps):
    """Sends the head, then each (pause, bytes) of `steps`; the answer's status line and text."""
    started = time.monotonic()
    sock = socket.create_connection(("127.0.0.1", port))
    sock.settimeout(ARGS.cap)
    sock.sendall(f"{method} {path} HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                 f"Content-Length: {length}\r\n\r\n".encode())
    answer, answered = b"", threading.Event()

    def read():
        nonlocal answer
        try:
            while chunk := sock.recv(65536):
                answer += chunk
                if b"\r\n\r\n" in answer:
                    break
        except OSError:
            pass
        answered.set()
    threading.Thread(target=read, daemon=True).start()
    for pause, data in steps:
        if answered.wait(pause):
            break
        try:
            sock.sendall(data)
        except OSError:
            break
    answered.wait(ARGS.cap)
    time.sleep(0.5)
    status = answer.split(b"\r\n")[0].decode(errors="replace")
    text = answer.split(b"\r\n\r\n")[-1][:80]
    results[name] = f"{status} at {time.monotonic() - started:.1f} s: {text!r}"
    sock.close()


def main():
    root = pathlib.Path(tempfile.mkdtemp(prefix="bench-pace-"))
    acqgen.write_acquisition(root / "a", acqgen.make_params("x", 1, 1, 1), [EVENT])
    server = zederid_or.Server(("127.0.0.1", 0), str(root))
    server.start()
    port = server.address[1]
    misc = "/acq/misc-data?acquisition=a&type=timing_calibration"
    trickle = [(0.25, b"x" * 2000)] * 48 + [(9, b"")] + [(0.25, b"x" * 2000)] * 72
    runs = [(steady, f"HTTP/1 steady {r} KiB/s", r << 10) for r in (8, 32, 128)]
    runs += [(steady, "HTTP/1 steady 60 kB/s", 60_000)]
    runs += [(steady, f"HTTP/2 steady {r} KiB/s, 64 KiB windows", r << 10, True) for r in (32, 128)]
    runs += [(steady, f"HTTP/2 steady {r} B/s, 32 MiB windows", r, True, 32 << 20)
             for r in (16 << 10, 60_000, 128 << 10)]
    runs += [(curl, f"HTTP/1 curl --limit-rate {r}", r) for r in ("8k", "32k", "60k", "128k")]
    runs += [(curl, "HTTP/2 curl --limit-rate 32k", "32k", True)]
    runs += [(body, "POST /acq body whole 25 s after its head", "POST", "/acq?name=late", len(METADATA),
              [(25, METADATA)]),
             (body, "1 MB PUT: 500 KB, a 21 s pause, 500 KB", "PUT", misc, 1_000_000,
              [(0, b"x" * 500_000), (21, b"x" * 500_000)]),
             (body, "240 KB PUT at 8 KB/s, a 9 s pause at 12 s", "PUT", misc, 240_000, trickle)]
    threads = [threading.Thread(target=run[0], args=(port, *run[1:])) for run in runs]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for run in runs:
        print(f"{run[1]}: {results[run[1]]}")
    server.stop()


if __name__ == "__main__":
    main()
