#!/usr/bin/python3
"""Single-event reads and len() against the number of chunks; prints figures.

First, in one run, the four figures of random reads (200 events of 64 bytes
a chunk, indices drawn at random over the whole acquisition):

* raw_event(i) on a 1,000-chunk acquisition whose directory has settled
  (last changed more than a second ago), and the same on a 1-chunk one, with
  the ratio of the two;
* raw_event(i) on a 1,000-chunk acquisition just after a new chunk was
  written into it (the timed loop starts right after the change and lasts
  at most 0.8 s), as while a recording rolls over to a new chunk;
* len(acq) on the settled 1,000-chunk acquisition.

Then acquisitions of 1, 100 and 1,000 chunks of 1,000 64-byte events each:

* raw_event(i) over the events of one chunk (the first, the middle and the
  last), repeated, in calls/s, beside the same loop on the 1-chunk
  acquisition;
* raw_event(i) at random indices over the whole acquisition, after the five
  acquisitions above were read, and beside it the same reads of the
  1,000-chunk acquisition in a fresh process;
* len(acq) in microseconds a call.

Last, len(acq) + raw_event(i) on 1, 4, 8 and 32 acquisitions of 2,000
chunks read in turn (one pair on each, then the next acquisition), with i
0 and at random, in microseconds a pair, beside the figure of one
acquisition; then the same with random reads of one more acquisition, of
more chunks than the descriptor budget keeps open (one per eight
descriptors of the soft limit), filling the budget before each figure.

Run it at the default descriptor limit and at `ulimit -n 1024`.

Usage: /usr/bin/python3 benchmarks/vumiacq/bench_chunks.py [--build DIR]
       [--workdir DIR] [--in-turn-only]
(--fresh-random DIR is the fresh process's part.)
"""
from __future__ import annotations

import argparse
import os
import pathlib
import random
import resource
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))

import acqgen  # noqa: E402

PER_CHUNK = 1000
CALLS = 300_000
RANDOM_PER_CHUNK = 200
RANDOM_CHUNKS = 1000
ROUNDS = 3
IN_TURN = (1, 4, 8, 32)
IN_TURN_CHUNKS = 2000
IN_TURN_PER_CHUNK = 10


def write(root: pathlib.Path, chunks: int, event: bytes, params: dict,
          per_chunk: int = PER_CHUNK) -> pathlib.Path:
    root.mkdir(parents=True)
    text = acqgen.metadata_text(params)
    (root / "metadata.yml").write_text(text)
    for n in range(chunks):
        acqgen.write_uniform_chunk(root, n, event, per_chunk, text.encode())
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


def median(values: list[float]) -> float:
    return sorted(values)[len(values) // 2]


def random_reads(vumiacq, base: pathlib.Path, params: dict) -> None:
    """The four figures of random reads, in one run."""
    event = bytes(range(64))
    text = acqgen.metadata_text(params).encode()
    many_dir = write(base / "r1000", RANDOM_CHUNKS, event, params, RANDOM_PER_CHUNK)
    changed_dir = write(base / "r1000-changed", RANDOM_CHUNKS, event, params, RANDOM_PER_CHUNK)
    one_dir = write(base / "r1", 1, event, params, RANDOM_PER_CHUNK)
    os.sync()
    time.sleep(1.5)
    many = vumiacq.Acquisition(many_dir)
    one = vumiacq.Acquisition(one_dir)
    changed = vumiacq.Acquisition(changed_dir)
    rng = random.Random(11)
    total = RANDOM_CHUNKS * RANDOM_PER_CHUNK
    spread = [rng.randrange(total) for _ in range(CALLS)]
    in_one = [rng.randrange(RANDOM_PER_CHUNK) for _ in range(CALLS)]
    for acq in (many, one, changed):
        acq.raw_event(0)  # opens what the first call opens, outside the timing
    settled_many, settled_one, after_change, len_us = [], [], [], []
    next_chunk = RANDOM_CHUNKS
    for _ in range(ROUNDS):
        settled_many.append(rate(many, spread))
        settled_one.append(rate(one, in_one))
        len_us.append(len_micros(many))
        # A new chunk, as a recording writes every few seconds; the loop
        # reads the chunks that were there before it.
        acqgen.write_uniform_chunk(changed_dir, next_chunk, event, RANDOM_PER_CHUNK, text)
        next_chunk += 1
        after_change.append(rate(changed, spread, seconds=0.8))
    one_rate = median(settled_one)
    many_rate = median(settled_many)
    print(f"== raw_event(i) at random indices, {RANDOM_PER_CHUNK} events of 64 bytes a chunk "
          f"(median of {ROUNDS}) ==")
    print(f"{'1,000 chunks, settled':<40} {many_rate:>12,.0f} calls/s "
          f"({many_rate / one_rate:.2f}x the 1-chunk figure)")
    print(f"{'1,000 chunks, right after a new chunk':<40} {median(after_change):>12,.0f} calls/s")
    print(f"{'1 chunk, settled':<40} {one_rate:>12,.0f} calls/s")
    print(f"{'len(acq), 1,000 chunks, settled':<40} {median(len_us):>12.2f} us a call")
    assert len(changed) == next_chunk * RANDOM_PER_CHUNK
    print()


def pair_micros(turn, pick, seconds: float = 0.5) -> float:
    """len(acq) + raw_event(pick()) on each of `turn` in turn, us a pair;
    at least one turn."""
    pairs = 0
    start = time.perf_counter()
    while pairs == 0 or time.perf_counter() - start < seconds:
        for acq in turn:
            len(acq)
            acq.raw_event(pick())
        pairs += len(turn)
    return (time.perf_counter() - start) / pairs * 1e6


def chunk_budget() -> int:
    """Chunks the process keeps open: one per eight descriptors of the soft limit."""
    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    return min(1 << 16, soft // 8) if soft != resource.RLIM_INFINITY else 1 << 16


def in_turn(vumiacq, base: pathlib.Path, params: dict) -> None:
    """len(acq) + raw_event(i) on acquisitions read in turn, without and
    with random reads of another acquisition filling the budget first."""
    event = bytes(range(64))
    dirs = [write(base / f"turn{a}", IN_TURN_CHUNKS, event, params, IN_TURN_PER_CHUNK)
            for a in range(max(IN_TURN))]
    fill_chunks = chunk_budget() + 100
    fill = vumiacq.Acquisition(write(base / "fill", fill_chunks, event, params, IN_TURN_PER_CHUNK))
    os.sync()
    time.sleep(1.5)
    acqs = [vumiacq.Acquisition(d) for d in dirs]
    rng = random.Random(5)
    total = IN_TURN_CHUNKS * IN_TURN_PER_CHUNK
    fill_picks = [rng.randrange(fill_chunks * IN_TURN_PER_CHUNK) for _ in range(4 * fill_chunks)]

    def fill_budget():
        for i in fill_picks:
            fill.raw_event(i)

    picks = {"raw_event(0)": lambda: 0, "raw_event(random)": lambda: rng.randrange(total)}
    for filled in (False, True):
        print(f"== len(acq) + raw_event(i), acquisitions of {IN_TURN_CHUNKS:,} chunks read in turn "
              f"(us a pair, median of {ROUNDS})"
              + (f", after random reads of a {fill_chunks:,}-chunk acquisition filled the budget "
                 f"of {chunk_budget():,} chunks" if filled else "") + " ==")
        print(f"{'in turn':>8}" + "".join(f" {label:>18} {'vs 1':>6}" for label in picks))
        one = {}
        for n in IN_TURN:
            turn = acqs[:n]
            for acq in turn:  # what the first calls build and open, outside the timing
                len(acq)
                acq.raw_event(0)
            row = f"{n:>8}"
            for label, pick in picks.items():
                rounds = []
                for _ in range(ROUNDS):
                    if filled:
                        fill_budget()
                    rounds.append(pair_micros(turn, pick))
                us = median(rounds)
                one.setdefault(label, us)
                row += f" {us:>18.2f} {us / one[label]:>6.2f}"
            print(row, flush=True)
        print()


def fresh_random(directory: str) -> None:
    """Random reads over an acquisition in this (fresh) process; prints calls/s."""
    import vumiacq
    acq = vumiacq.Acquisition(directory)
    total = len(acq)
    rng = random.Random(7)
    acq.raw_event(0)
    print(median([rate(acq, [rng.randrange(total) for _ in range(CALLS)]) for _ in range(ROUNDS)]))


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--workdir", default=None)
    ap.add_argument("--in-turn-only", action="store_true",
                    help="only the figures of acquisitions read in turn")
    ap.add_argument("--fresh-random", metavar="DIR", help=argparse.SUPPRESS)
    args = ap.parse_args()
    sys.path.insert(0, os.environ.get("VUMI_PYTHON_DIR", str(pathlib.Path(args.build) / "python")))
    if args.fresh_random:
        fresh_random(args.fresh_random)
        return
    import vumiacq

    params = acqgen.make_params("quelixv3", 1, 8, 27)
    event = acqgen.encode_quelixv3(params, [0], 1)[0]
    work = tempfile.TemporaryDirectory(dir=args.workdir)
    base = pathlib.Path(work.name)
    if args.in_turn_only:
        in_turn(vumiacq, base, params)
        work.cleanup()
        return
    random_reads(vumiacq, base, params)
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
    print("== raw_event(i) at random indices over the whole acquisition (calls/s, median of "
          f"{ROUNDS}) ==")
    for n in (1, 100, 1000):
        rng = random.Random(7)
        total = n * PER_CHUNK
        r = median([rate(acqs[n], [rng.randrange(total) for _ in range(CALLS)]) for _ in range(ROUNDS)])
        line = f"{n:>7} chunks {r:>12,.0f}"
        if n == 1000:
            fresh = float(subprocess.run(
                [sys.executable, __file__, "--build", args.build, "--fresh-random", str(base / "c1000")],
                check=True, capture_output=True, text=True).stdout)
            line += f"   after five other acquisitions; a fresh process {fresh:,.0f} ({r / fresh:.2f}x)"
        print(line)
    print()
    print("== len(acq) (microseconds a call) ==")
    for n in (1, 100, 1000):
        assert len(acqs[n]) == n * PER_CHUNK
        print(f"{n:>7} chunks {len_micros(acqs[n]):>9.2f}")
    print()
    in_turn(vumiacq, base, params)
    work.cleanup()


if __name__ == "__main__":
    main()
