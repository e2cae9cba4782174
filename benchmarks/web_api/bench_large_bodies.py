#!/usr/bin/python3
"""Server memory for large bodies (not run by CI).

  /usr/bin/python3 benchmarks/web_api/bench_large_bodies.py [--build BUILD_DIR] [--eight]

How far the server's peak resident memory (VmHWM of a child process serving
the routes, reset before each step) rises above what it held before, and how
long each step takes, for 256 MiB bodies:
1. GET /acq/event: one, then three at once;
2. GET /acq/misc-data: three at once;
3. PUT /acq/misc-data: one;
with --eight, also eight GETs (four events, four calibration files) and
eight PUTs at once.
"""
import argparse
import concurrent.futures
import hashlib
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import threading
import time

import requests

ROOT = pathlib.Path(__file__).resolve().parents[2]
MIB = 1 << 20
BIG = 256 * MIB
METADATA = "params:\n  model: x\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: {}\n"


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(ROOT / "build"))
    p.add_argument("--eight", action="store_true")
    return p.parse_args()


def make_root(root):
    (root / "a").mkdir(parents=True)
    (root / "a" / "metadata.yml").write_text(METADATA)
    block = os.urandom(MIB)
    with open(root / "a" / "0.bin", "wb") as f:
        f.write(struct.pack("<II", 1, 0))
        for _ in range(BIG // MIB):
            f.write(block)
    (root / "a" / "0.idx").write_bytes(struct.pack("<II", 8, BIG))
    with open(root / "a" / "pedestals_calibration", "wb") as f:
        for _ in range(BIG // MIB):
            f.write(block)
    return hashlib.sha256(block * (BIG // MIB)).hexdigest()


class Child:
    def __init__(self, python_dir, root):
        script = (f"import sys\nsys.path.insert(0, {str(python_dir)!r})\nimport zederid_or\n"
                  f"s = zederid_or.Server(('127.0.0.1', 0), {str(root)!r})\ns.start()\n"
                  "print('PORT', s.address[1], flush=True, file=sys.stderr)\nsys.stdin.read()\n")
        self.proc = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        line = ""
        while not line.startswith("PORT"):
            line = self.proc.stderr.readline()
            if not line:
                sys.exit("the server did not start")
        threading.Thread(target=self.proc.stderr.read, daemon=True).start()
        self.base = f"http://127.0.0.1:{line.split()[1]}"

    def status(self, field):
        for line in open(f"/proc/{self.proc.pid}/status"):
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
        raise KeyError(field)

    def measure(self, label, jobs):
        with open(f"/proc/{self.proc.pid}/clear_refs", "w") as f:
            f.write("5")
        before = self.status("VmRSS")
        start = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
            results = list(pool.map(lambda job: job(), jobs))
        took = time.monotonic() - start
        print(f"{label:48} peak +{(self.status('VmHWM') - before) / 1e6:6.0f} MB {took:6.1f} s", flush=True)
        return results

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(60)


def session():
    s = requests.Session()
    s.trust_env = False
    return s


def main():
    args = parse_args()
    with tempfile.TemporaryDirectory(prefix="vumi-bench-bodies-") as scratch:
        root = pathlib.Path(scratch) / "root"
        expected = make_root(root)
        child = Child(pathlib.Path(args.build) / "python", root)

        def get(path, params):
            with session().get(child.base + path, params=params, stream=True, timeout=600) as r:
                h = hashlib.sha256()
                for block in r.iter_content(MIB):
                    h.update(block)
                return r.status_code == 200 and h.hexdigest() == expected

        class Upload:
            def __len__(self):
                return BIG

            def __iter__(self):
                block = b"u" * MIB
                return (block for _ in range(BIG // MIB))

        def put(kind):
            r = session().put(child.base + "/acq/misc-data", params={"acquisition": "a", "type": kind},
                              data=Upload(), timeout=600)
            return r.status_code == 200

        event = lambda: get("/acq/event", {"acquisition": "a", "index": 0})  # noqa: E731
        misc = lambda: get("/acq/misc-data", {"acquisition": "a", "type": "pedestals_calibration"})  # noqa: E731
        steps = [("one GET /acq/event", [event]), ("three GET /acq/event at once", [event] * 3),
                 ("three GET /acq/misc-data at once", [misc] * 3)]
        if args.eight:
            steps.append(("eight GET (4 events, 4 calibrations) at once", [event] * 4 + [misc] * 4))
        steps.append(("one PUT /acq/misc-data", [lambda: put("readout_metadata")]))
        if args.eight:
            kinds = ["readout_metadata", "timing_calibration", "adc2mv_calibration"] * 3
            steps.append(("eight PUT /acq/misc-data at once", [lambda k=k: put(k) for k in kinds[:8]]))
        try:
            for label, jobs in steps:
                if not all(child.measure(label, jobs)):
                    print(f"  {label}: an answer was not whole")
        finally:
            child.stop()


if __name__ == "__main__":
    main()
