#!/usr/bin/python3
"""Figures of the acquisition read routes on loopback (not run by CI).

  /usr/bin/python3 benchmarks/web_api/bench_acq_routes.py [--build BUILD_DIR] [--requests N]

1. GET /acq/event (the last event) and GET /acq/show?len=1: p50 and p99 over
   N sequential keep-alive requests, on an acquisition of 1 chunk and one of
   1,000 chunks (10 events each).
2. GET /acq/show-all (all five details) and GET /acq/list with 2,000
   acquisitions in the root: the median of 5 requests.
3. GET /acq/event (event 0) and GET /acq/show?len=1 on 1, 4, 6 and 8
   acquisitions of 3,000 chunks read in turn (one request on each, then the
   next): p50 and p99 over N requests, and the process's CPU time a
   request (the client's included).

  --in-turn-only runs the third alone.

The server runs in this process on its own threads.
"""
import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(ROOT / "build"))
    p.add_argument("--requests", type=int, default=2000)
    p.add_argument("--in-turn-only", action="store_true")
    return p.parse_args()


ARGS = parse_args()
sys.path.insert(0, str(pathlib.Path(ARGS.build) / "python"))
os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp(prefix="vumi-bench-logs-"))

import requests  # noqa: E402
import zederid_or  # noqa: E402

from stored_acquisitions import METADATA, write_acquisition  # noqa: E402


def percentiles(session, url, params, n):
    times = []
    for _ in range(n):
        start = time.perf_counter()
        r = session.get(url, params=params)
        times.append(time.perf_counter() - start)
        assert r.status_code == 200, r.text
    times.sort()
    return times[len(times) // 2] * 1e3, times[int(len(times) * 0.99)] * 1e3


IN_TURN = (1, 4, 6, 8)
IN_TURN_CHUNKS = 3000


def in_turn(session, base, root):
    names = []
    for a in range(max(IN_TURN)):
        names.append(f"turn{a}")
        write_acquisition(root / names[-1], IN_TURN_CHUNKS)
    time.sleep(1.5)  # directories settled
    for route, params in [("/acq/event", lambda name: {"acquisition": name, "index": 0}),
                          ("/acq/show", lambda name: {"name": name, "len": 1})]:
        for n in IN_TURN:
            turn = names[:n]
            for name in turn:  # what the first requests build, outside the timing
                assert session.get(base + route, params=params(name)).status_code == 200
            times = []
            cpu = time.process_time()
            while len(times) < ARGS.requests:
                for name in turn:
                    start = time.perf_counter()
                    r = session.get(base + route, params=params(name))
                    times.append(time.perf_counter() - start)
                    assert r.status_code == 200, r.text
            cpu = (time.process_time() - cpu) / len(times)
            times.sort()
            print(f"GET {route:<10} {n} of {IN_TURN_CHUNKS} chunks in turn: p50 {times[len(times) // 2] * 1e3:7.3f} ms"
                  f"  p99 {times[int(len(times) * 0.99)] * 1e3:7.3f} ms  CPU {cpu * 1e3:7.3f} ms",
                  file=sys.__stdout__, flush=True)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp) / "root"
        root.mkdir()
        server = zederid_or.Server(("127.0.0.1", 0), str(root))
        sys.stdout = open(os.devnull, "w")
        server.start()
        base = f"http://127.0.0.1:{server.address[1]}"
        session = requests.Session()
        session.trust_env = False
        try:
            if ARGS.in_turn_only:
                in_turn(session, base, root)
                return
            for chunks in (1, 1000):
                name = f"chunks{chunks}"
                events = write_acquisition(root / name, chunks)
                for route, params in [("/acq/event", {"acquisition": name, "index": events - 1}),
                                      ("/acq/show", {"name": name, "len": 1})]:
                    p50, p99 = percentiles(session, base + route, params, ARGS.requests)
                    print(f"GET {route:<10} {chunks:>5} chunks: p50 {p50:7.3f} ms  p99 {p99:7.3f} ms",
                          file=sys.__stdout__)
            for i in range(2000 - 2):
                write_acquisition(root / f"acq{i:04}", 1, events_per_chunk=1)
            assert len(session.get(base + "/acq/list").json()["acquisitions"]) == 2000
            for route, params in [("/acq/show-all", {f: 1 for f in ("path", "metadata", "len", "chunk_count",
                                                                     "total_size")}),
                                  ("/acq/show-all", {}), ("/acq/list", {})]:
                times = []
                for _ in range(5):
                    start = time.perf_counter()
                    r = session.get(base + route, params=params)
                    times.append(time.perf_counter() - start)
                    assert r.status_code == 200
                label = f"{route} {'all details' if params else ''}"
                print(f"GET {label:<28} 2000 acquisitions: median {statistics.median(times) * 1e3:8.1f} ms",
                      file=sys.__stdout__)
            in_turn(session, base, root)
        finally:
            session.close()
            server.stop()


main()
