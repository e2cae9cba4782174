#!/usr/bin/python3
"""An acquisition read beside many system reports (not run by CI).

  /usr/bin/python3 benchmarks/web_api/bench_debug_info.py [--build BUILD_DIR] [--requests N]
      [--reporters R] [--acquisitions A] [--chunks C]

GET /acq/event (the last event of a 100-chunk acquisition): p50 and p99 over
N sequential keep-alive requests, first with the server otherwise idle, then
while R clients each send GET /server/debug-info one after another. The root
holds A further acquisitions of C chunks each, so every report's disk usage
walks (A * C * 2) files. Also printed: the reports answered per second and
their p50 and p99 under that load.

The server runs in this process on its own threads; every client is a
thread with its own keep-alive connection.
"""
import argparse
import os
import pathlib
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(ROOT / "build"))
    p.add_argument("--requests", type=int, default=300)
    p.add_argument("--reporters", type=int, default=48)
    p.add_argument("--acquisitions", type=int, default=100)
    p.add_argument("--chunks", type=int, default=100)
    return p.parse_args()


ARGS = parse_args()
sys.path.insert(0, str(pathlib.Path(ARGS.build) / "python"))
os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp(prefix="vumi-bench-logs-"))

import requests  # noqa: E402
import zederid_or  # noqa: E402

from stored_acquisitions import METADATA, write_acquisition  # noqa: E402


def session():
    s = requests.Session()
    s.trust_env = False
    return s


def percentile(times, q):
    times = sorted(times)
    return times[min(len(times) - 1, int(len(times) * q))] * 1e3


def timed_gets(s, url, params, n):
    times = []
    for _ in range(n):
        start = time.perf_counter()
        r = s.get(url, params=params, timeout=60)
        times.append(time.perf_counter() - start)
        assert r.status_code == 200, r.text
    return times


def main():
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp) / "root"
        root.mkdir()
        events = write_acquisition(root / "target", 100)
        for i in range(ARGS.acquisitions):
            write_acquisition(root / f"acq{i:04}", ARGS.chunks, events_per_chunk=1)
        server = zederid_or.Server(("127.0.0.1", 0), str(root))
        sys.stdout = open(os.devnull, "w")
        server.start()
        base = f"http://127.0.0.1:{server.address[1]}"
        reader = session()
        event = (base + "/acq/event", {"acquisition": "target", "index": events - 1})
        out = sys.__stdout__
        try:
            timed_gets(reader, *event, 20)  # warm up
            idle = timed_gets(reader, *event, ARGS.requests)

            stop = threading.Event()
            report_times = []
            lock = threading.Lock()

            def report_loop():
                s = session()
                while not stop.is_set():
                    start = time.perf_counter()
                    r = s.get(base + "/server/debug-info", timeout=120)
                    took = time.perf_counter() - start
                    assert r.status_code == 200, r.text
                    with lock:
                        report_times.append(took)
                s.close()

            reporters = [threading.Thread(target=report_loop) for _ in range(ARGS.reporters)]
            for t in reporters:
                t.start()
            time.sleep(1.0)  # let every reporter get its first request in
            with lock:
                report_times.clear()
            start = time.perf_counter()
            loaded = timed_gets(reader, *event, ARGS.requests)
            elapsed = time.perf_counter() - start
            with lock:
                reports = list(report_times)
            stop.set()
            for t in reporters:
                t.join()

            files = ARGS.acquisitions * ARGS.chunks * 2
            print(f"root: {ARGS.acquisitions + 1} acquisitions, {files} chunk files besides the target", file=out)
            print(f"GET /acq/event idle:                     p50 {percentile(idle, 0.5):8.2f} ms"
                  f"  p99 {percentile(idle, 0.99):8.2f} ms", file=out)
            print(f"GET /acq/event with {ARGS.reporters:>3} report clients:  "
                  f"p50 {percentile(loaded, 0.5):8.2f} ms  p99 {percentile(loaded, 0.99):8.2f} ms", file=out)
            if reports:
                print(f"GET /server/debug-info meanwhile: {len(reports) / elapsed:7.1f} answers/s"
                      f"  p50 {percentile(reports, 0.5):8.1f} ms  p99 {percentile(reports, 0.99):8.1f} ms", file=out)
        finally:
            reader.close()
            server.stop()


main()
