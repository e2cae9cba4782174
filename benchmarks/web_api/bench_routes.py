#!/usr/bin/python3
"""Figures of the main-road routes on loopback (not run by CI).

  /usr/bin/python3 benchmarks/web_api/bench_routes.py [--build BUILD_DIR] [--seconds S]

1. GET /board/raw with 1 and 10 commands against the simulated board:
   p50/p99 latency and requests/s, with 1 and 8 keep-alive clients (wrk).
2. GET /acq/output: requests/s at 8 keep-alive connections (wrk).
3. Simulated board -> running server -> disk: events streamed at rising
   rates; the highest rate at which every event lands, in order and whole.

The server runs in this process on its own threads; wrk and the board are
separate processes. The server's log lines on standard output are sent to
/dev/null while measuring (its log files are still written).
"""
import argparse
import json
import os
import pathlib
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(ROOT / "build"))
    p.add_argument("--seconds", type=int, default=5)
    return p.parse_args()


ARGS = parse_args()
BUILD = pathlib.Path(ARGS.build)
sys.path.insert(0, str(BUILD / "python"))
os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp(prefix="vumi-bench-logs-"))

import requests  # noqa: E402
import vumiacq  # noqa: E402
import zederid_or  # noqa: E402

SIM_BOARD = BUILD / "tests" / "support" / "sim_board"
ANSWERS, EVENTS = "fcfd", "fafb"
METADATA = "params:\n  model: x\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: {}\n"


def say(*args):
    print(*args, file=sys.__stderr__, flush=True)


class Board:
    def __init__(self, *args):
        self.proc = subprocess.Popen([str(SIM_BOARD), "--answer-stop-word", ANSWERS, "--event-stop-word",
                                      EVENTS, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.readline(10).split()[1])

    def readline(self, limit):
        ready, _, _ = select.select([self.proc.stdout], [], [], limit)
        if not ready:
            raise TimeoutError("board is silent")
        return self.proc.stdout.readline()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def wrk(url, connections, seconds, lua=None):
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
        f.write(lua or "")
        script = f.name
    threads = min(connections, 4)
    out = subprocess.run(["wrk", "--latency", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
                          "-s", script, url], capture_output=True, text=True, check=True).stdout
    os.unlink(script)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    lat = dict(re.findall(r"^\s+(50|99)%\s+(\S+)", out, re.M))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, lat.get("50"), lat.get("99"), int(non2xx.group(1)) if non2xx else 0


def raw_lua(n):
    body = json.dumps({"packages": [f"ad{i + 1:02x}0000" for i in range(n)]})
    return (f'wrk.method = "GET"\nwrk.body = \'{body}\'\n'
            'wrk.headers["Content-Type"] = "application/json"\n')


def main():
    if shutil.which("wrk") is None:
        sys.exit("wrk is needed (apt-get install -y wrk)")
    root = pathlib.Path(tempfile.mkdtemp(prefix="vumi-bench-root-"))
    server = zederid_or.Server(("127.0.0.1", 0), str(root))
    server.start()
    base = f"http://127.0.0.1:{server.address[1]}"
    s = requests.Session()
    s.trust_env = False
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved_stdout = os.dup(1)
    os.dup2(devnull, 1)
    try:
        board = Board()
        assert s.put(base + "/server/data-format", params={"model": "x", "events": EVENTS, "answers": ANSWERS}).ok
        assert s.put(base + "/connection/udp", params={"board": f"127.0.0.1:{board.port}",
                                                        "receiver": "127.0.0.1:0"}).ok
        say("GET /board/raw (wrk, keep-alive)")
        for n in (1, 10):
            for c in (1, 8):
                rps, p50, p99, bad = wrk(base + "/board/raw", c, ARGS.seconds, raw_lua(n))
                say(f"  {n:2d} command(s), {c} client(s): p50 {p50}, p99 {p99}, {rps:,.0f} req/s, non-2xx {bad}")
        board.close()

        rps, p50, p99, bad = wrk(base + "/acq/output", 8, ARGS.seconds)
        say(f"GET /acq/output, 8 connections: {rps:,.0f} req/s (p50 {p50}, p99 {p99}, non-2xx {bad})")

        say("Board -> server -> disk (1024-byte events, 1484-byte datagrams)")
        best = None
        for rate in (5_000, 10_000, 20_000, 40_000, 60_000, 80_000, 100_000, 120_000, 0):
            count = 100_000 if rate == 0 else min(rate * 2, 200_000)
            name = f"run{rate}"
            assert s.post(base + "/acq", params={"name": name}, json={"metadata": METADATA}).ok
            assert s.put(base + "/acq/output", params={"name": name}).ok
            board = Board("--events", str(count), "--rate", str(rate), "--event-size", "1024")
            assert s.put(base + "/connection/udp", params={"board": f"127.0.0.1:{board.port}",
                                                            "receiver": "127.0.0.1:0"}).ok
            t0 = time.monotonic()
            # Under a flood of events the answer to the start command may come
            # late; the stream starts all the same.
            s.get(base + "/board/raw", json={"packages": ["ad5a0000"]})
            board.readline(120)
            sent = time.monotonic() - t0
            acq = vumiacq.Acquisition(str(root / name))
            # Done when all are in, or when the count has not moved for 2 s.
            stored, still_since = len(acq), time.monotonic()
            while stored < count and time.monotonic() - still_since < 2:
                time.sleep(0.1)
                now = len(acq)
                if now != stored:
                    stored, still_since = now, time.monotonic()
            ok = stored == count
            if ok:  # events whole and in order (an event's index is in its first 10 bytes)
                for i in range(0, count, max(1, count // 2000)):
                    ev = acq.raw_event(i)["rawdata"]
                    idx = 0
                    for b in ev[:10]:
                        idx = (idx << 7) | b
                    if idx != i or len(ev) != 1026:
                        ok = False
                        break
            mbs = count * 1026 / sent / 1e6
            say(f"  rate {'max' if rate == 0 else rate:>7} ev/s: {count} sent in {sent:.2f}s "
                f"({mbs:.1f} MB/s), stored {stored}: {'no loss' if ok else 'LOSS'}")
            if ok and (best is None or mbs > best):
                best = mbs
            assert s.put(base + "/acq/output").ok
            board.close()
        say(f"highest rate without a lost event: {best:.1f} MB/s" if best else "every rate lost events")
    finally:
        os.dup2(saved_stdout, 1)
        server.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
