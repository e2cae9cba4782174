#!/usr/bin/python3
"""Single-event reads and len() against the number of chunks; prints figures.

Acquisitions of 1, 100 and 1,000 chunks of 1,000 64-byte events each:

* raw_event(i) over the events of one chunk (the first, the middle and the
  last), repeated, in calls/s, beside the same loop on the 1-chunk
  acquisition;
* raw_event(i) at random indices over the whole acquisition;
* len(acq) in microseconds a call.

Usage: /usr/bin/python3 benchmarks/vumiacq/bench_chunks.py [--build DIR]
       [--workdir DIR]
"""
from __future__ import annotations

import argparse
import os
import pathlib
import random
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))

import acqgen  # noqa: E402

PER_CHUNK = 1000
CALLS = 300_000


def write(root: pathlib.Path, chunks: int, event: bytes, params: dict) -> pathlib.Path:
    root.mkdir(parents=True)
    text = acqgen.metadata_text(params)
    (root / "metadata.yml").write_text(text)
    for n in range(chunks):
        acqgen.write_uniform_chunk(root, n, event, PER_CHUNK, text.encode())
    return root


def rate(acq, indices, seconds: float = 1.0) -> float:
    """calls/s over `indices`, stopping early after `seconds` (slow readers)."""
    raw_event = acq.raw_event
    done = 0
    start = time.perf_counter()
    while done < len(indices):
        for i in indices[done:done + 1000]:
            raw_event(i)
        done = min(len(indices), done + 1000)
        if time.perf_counter() - start > seconds:
            break
    return done / (time.perf_counter() - start)


def len_micros(acq, calls: int = 2000) -> float:
    start = time.perf_counter()
    for k in range(calls):
        len(acq)
        if k >= 10 and time.perf_counter() - start > 1.0:
            calls = k + 1
            break
    return (time.perf_counter() - start) / calls * 1e6


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--workdir", default=None)
    args = ap.parse_args()
    sys.path.insert(0, os.environ.get("VUMI_PYTHON_DIR", str(pathlib.Path(args.build) / "python")))
    import vumiacq

    params = acqgen.make_params("quelixv3", 1, 8, 27)
    event = acqgen.encode_quelixv3(params, [0], 1)[0]
    work = tempfile.TemporaryDirectory(dir=args.workdir)
    base = pathlib.Path(work.name)
    acqs = {n: vumiacq.Acquisition(write(base / f"c{n}", n, event, params))
            for n in (1, 100, 1000)}
    os.sync()
    # Let the directories' timestamps age: a directory changed a moment ago
    # is checked in full at every call.
    time.sleep(1.5)

    def chunk_loop(chunk: int) -> list[int]:
        first = chunk * PER_CHUNK
        return [first + k % PER_CHUNK for k in range(CALLS)]

    one = rate(acqs[1], chunk_loop(0))
    print("== raw_event(i) over the events of one chunk (calls/s) ==")
    print(f"{'chunks':>7} {'chunk':>6} {'calls/s':>12} {'vs 1-chunk':>11}")
    print(f"{1:>7} {0:>6} {one:>12,.0f} {1.0:>11.2f}")
    for n in (100, 1000):
        for chunk in (0, n // 2, n - 1):
            r = rate(acqs[n], chunk_loop(chunk))
            print(f"{n:>7} {chunk:>6} {r:>12,.0f} {one / r:>11.2f}")
    print()
    print("== raw_event(i) at random indices over the whole acquisition (calls/s) ==")
    rng = random.Random(7)
    for n in (1, 100, 1000):
        total = n * PER_CHUNK
        calls = CALLS
        print(f"{n:>7} chunks {rate(acqs[n], [rng.randrange(total) for _ in range(calls)]):>12,.0f}")
    print()
    print("== len(acq) (microseconds a call) ==")
    for n in (1, 100, 1000):
        assert len(acqs[n]) == n * PER_CHUNK
        print(f"{n:>7} chunks {len_micros(acqs[n]):>9.2f}")
    work.cleanup()


if __name__ == "__main__":
    main()
