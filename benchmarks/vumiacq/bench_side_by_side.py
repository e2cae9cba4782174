#!/usr/bin/python3
"""Single calls of vumiacq, several builds side by side on a noisy machine.

The acquisitions are written once; then, round after round, each build in
turn measures in a fresh process of its own (so drift of the machine's load
spreads over all builds alike):

* len(acq) on a settled acquisition of 1,000 chunks, in us a call, and in
  CPU time of the process (which another process's load blurs less);
* raw_event(i) at random indices over a settled acquisition of 1,000 chunks
  of 200 64-byte events, in calls/s (median of three passes: the first
  opens the chunks);
* the same right after a new chunk was written into it (the loop starts
  right after the change and lasts at most 0.8 s), as while a recording
  rolls over to a new chunk;
* raw_event(i) at random over the 1,000-chunk acquisition after random
  reads of five others (1,000, 1,000, 1, 1 and 100 chunks; median of three
  passes), and its ratio to the figure before them in the same process.

Prints, per build, the median and the range over the rounds, and each
build's median over the first's. With --instructions, it prints instead
what a machine's load cannot blur: the instructions (valgrind's callgrind)
and system calls (strace) a call costs, from the difference between runs
of 2,000 and 6,000 calls: len(acq) of the settled 1,000-chunk
acquisition, raw_event(i) at random over it once its chunks are open, and
len(acq) + raw_event(0) on eight acquisitions of 300 chunks in turn, also
after random reads of the first filled the budget (at `ulimit -n 1024`).

Usage: /usr/bin/python3 benchmarks/vumiacq/bench_side_by_side.py
       [--rounds N] [--instructions [--kinds K,...]] [--workdir DIR] BUILD_DIR...
Run it at the default descriptor limit and at `ulimit -n 1024`.
"""
from __future__ import annotations

import argparse
import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import acqgen  # noqa: E402
from bench_chunks import len_micros, median, rate, write  # noqa: E402

CHUNKS = 1000
PER_CHUNK = 200
CALLS = 200_000
LEN_CALLS = 100_000
TURN_CHUNKS = 300  # past the budget at `ulimit -n 1024` (128 chunks)
FIGURES = {
    "len_us": ("len(acq), 1,000 chunks, us a call", "lower"),
    "len_cpu_us": ("  the same in CPU time of the process (user + system)", "lower"),
    "random": ("raw_event(random), 1,000 chunks, calls/s", "higher"),
    "after_change": ("the same right after a new chunk, calls/s", "higher"),
    "after_others": ("the same after five other acquisitions, calls/s", "higher"),
    "after_others_ratio": ("  that over the process's own first figure", "higher"),
}


def measure(base: pathlib.Path, params: dict) -> dict:
    """One build's figures, in this (fresh) process."""
    sys.path.insert(0, os.environ["VUMI_PYTHON_DIR"])
    import vumiacq
    text = acqgen.metadata_text(params).encode()
    many = vumiacq.Acquisition(base / "many")
    changed_dir = base / "changed"
    changed = vumiacq.Acquisition(changed_dir)
    rng = random.Random(11)
    spread = [rng.randrange(CHUNKS * PER_CHUNK) for _ in range(CALLS)]
    out = {}
    many.raw_event(0)
    out["random"] = median([rate(many, spread) for _ in range(3)])
    out["len_us"] = len_micros(many)
    cpu = time.process_time()
    for _ in range(LEN_CALLS):
        len(many)
    out["len_cpu_us"] = (time.process_time() - cpu) / LEN_CALLS * 1e6
    changed.raw_event(0)
    next_chunk = len(changed) // PER_CHUNK
    acqgen.write_uniform_chunk(changed_dir, next_chunk, bytes(range(64)), PER_CHUNK, text)
    out["after_change"] = rate(changed, spread, seconds=0.8)
    os.unlink(changed_dir / f"{next_chunk}.bin")
    os.unlink(changed_dir / f"{next_chunk}.idx")
    # Five others read at random, then the first again.
    for name in ("other1000", "changed", "one", "one2", "hundred"):
        other = vumiacq.Acquisition(base / name)
        total = len(other)
        rate(other, [rng.randrange(total) for _ in range(CALLS)], seconds=0.5)
    out["after_others"] = median([rate(many, spread) for _ in range(3)])
    out["after_others_ratio"] = out["after_others"] / out["random"]
    return out


def calls(base: pathlib.Path, kind: str, n: int) -> None:
    """`n` calls of `kind`, after what opens their files (counted from outside)."""
    sys.path.insert(0, os.environ["VUMI_PYTHON_DIR"])
    import vumiacq
    rng = random.Random(3)
    many = vumiacq.Acquisition(base / "many")
    if kind == "len":
        len(many)
        for _ in range(n):
            len(many)
    elif kind == "random":
        for k in range(CHUNKS):
            many.raw_event(k * PER_CHUNK)
        picks = [rng.randrange(CHUNKS * PER_CHUNK) for _ in range(n)]
        for i in picks:
            many.raw_event(i)
    else:
        turn = [vumiacq.Acquisition(base / f"turn{a}") for a in range(8)]
        if kind == "turn8_filled":
            # One of them fills the budget with random reads first.
            for _ in range(4 * TURN_CHUNKS):
                turn[0].raw_event(rng.randrange(TURN_CHUNKS * 10))
        for _ in range(2):
            for acq in turn:
                len(acq)
                acq.raw_event(0)
        for _ in range(n // 8):  # n pairs
            for acq in turn:
                len(acq)
                acq.raw_event(0)


def counted(build: str, base: pathlib.Path, kind: str, n: int) -> tuple[int, int]:
    """Instructions and system calls of a process making `n` calls of `kind`."""
    env = dict(os.environ, VUMI_PYTHON_DIR=str(pathlib.Path(build) / "python"))
    command = [sys.executable, __file__, "--calls", str(base), kind, str(n)]
    grind = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", *command],
                           env=env, check=True, capture_output=True, text=True)
    instructions = int(next(line for line in grind.stderr.splitlines()
                            if "Collected :" in line).split()[-1])
    with tempfile.NamedTemporaryFile("r") as summary:
        subprocess.run(["strace", "-f", "-c", "-o", summary.name, *command],
                       env=env, check=True, capture_output=True)
        total = [line for line in summary.read().splitlines() if line.rstrip().endswith("total")]
        syscalls = int(total[0].split()[3])
    return instructions, syscalls


def instructions(builds: list[str], base: pathlib.Path, kinds: list[str]) -> None:
    first = builds[0]
    labels = {"len": "len(acq), 1,000 chunks", "random": "raw_event(random), 1,000 chunks open",
              "turn8": "len(acq) + raw_event(0), 8 in turn (a pair)",
              "turn8_filled": "the same after random reads of the first filled the budget"}
    print(f"== a call's instructions and system calls (runs of 2,000 and 6,000 calls), and over {first} ==")
    for kind in kinds:
        print(labels[kind])
        per_call = {}
        for build in builds:
            low = counted(build, base, kind, 2000)
            high = counted(build, base, kind, 6000)
            per_call[build] = [(h - lo) / 4000 for h, lo in zip(high, low)]
            ins, sys_calls = per_call[build]
            print(f"  {build:<40} {ins:>10,.0f} instructions {ins / per_call[first][0]:.3f}"
                  f"   {sys_calls:>6.2f} system calls")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("builds", nargs="*")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--workdir", default=None)
    ap.add_argument("--instructions", action="store_true")
    ap.add_argument("--kinds", default="len,random,turn8,turn8_filled",
                    help="with --instructions: which calls (len, random, turn8, turn8_filled)")
    ap.add_argument("--measure", metavar="BASE", help=argparse.SUPPRESS)
    ap.add_argument("--calls", nargs=3, metavar=("BASE", "KIND", "N"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    params = acqgen.make_params("quelixv3", 1, 8, 27)
    if args.calls:
        calls(pathlib.Path(args.calls[0]), args.calls[1], int(args.calls[2]))
        return
    if args.measure:
        print(json.dumps(measure(pathlib.Path(args.measure), params)))
        return
    work = tempfile.TemporaryDirectory(dir=args.workdir)
    base = pathlib.Path(work.name)
    for name, chunks in (("many", CHUNKS), ("changed", CHUNKS), ("other1000", CHUNKS),
                         ("one", 1), ("one2", 1), ("hundred", 100)):
        write(base / name, chunks, bytes(range(64)), params, PER_CHUNK)
    for a in range(8 if args.instructions else 0):
        write(base / f"turn{a}", TURN_CHUNKS, bytes(range(64)), params, 10)
    os.sync()
    time.sleep(1.5)
    if args.instructions:
        instructions(args.builds, base, args.kinds.split(","))
        work.cleanup()
        return
    figures = {b: {k: [] for k in FIGURES} for b in args.builds}
    for _ in range(args.rounds):
        for build in args.builds:
            env = dict(os.environ, VUMI_PYTHON_DIR=str(pathlib.Path(build) / "python"))
            got = subprocess.run([sys.executable, __file__, "--measure", str(base)],
                                 env=env, check=True, capture_output=True, text=True)
            for k, v in json.loads(got.stdout).items():
                figures[build][k].append(v)
            time.sleep(1.2)  # the changed directory settles again

    first = args.builds[0]
    print(f"== single calls, {args.rounds} rounds, each build in a fresh process a round "
          f"(median [min-max], and over {first}) ==")
    for k, (label, _) in FIGURES.items():
        print(label)
        for build in args.builds:
            values = figures[build][k]
            m = median(values)
            print(f"  {build:<40} {m:>12,.2f} [{min(values):,.2f}-{max(values):,.2f}]"
                  f"  {m / median(figures[first][k]):.3f}")
    work.cleanup()


if __name__ == "__main__":
    main()
