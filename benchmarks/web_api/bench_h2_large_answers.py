#!/usr/bin/python3
"""Large answers over HTTP/2: throughput and the server's system calls a MiB
(not run by CI).

  /usr/bin/python3 benchmarks/web_api/bench_h2_large_answers.py [--build BUILD_DIR] [--baseline BUILD_DIR ...]
                                                               [--rounds R] [--syscall-rounds S] [--case CASE ...]

Every build's server (this one's and each --baseline's, one process each)
serves the same root over loopback. The client is web_api_h2_fetch of
--build (nghttp2, windows as wide as the protocol allows, DATA dropped), so
that the server is the limit. Cases, each GET /acq/event on one connection
unless said:
  one-256m   one 256 MiB event;
  4m-again   a 4 MiB event, 64 times one after another;
  16-streams 16 streams at once, each a 16 MiB event;
  64-conns   64 connections at once (a client each), each a 4 MiB event 8
             times one after another.
Rounds are paired: in each round every build runs each case, in an order
that turns from round to round, so a shared machine's load falls on all.
Prints the median MiB/s of each build and case and the median, over the
rounds, of each baseline's speed divided by ours (>1: the baseline is
faster). Then, in --syscall-rounds more rounds, `perf stat` on the
system-call tracepoints (and context switches) of the server's process
counts its calls a MiB, by kind. Needs linux-perf with tracepoints readable
(root, or perf_event_paranoid <= -1).
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_latency import serve_ours  # noqa: E402
from bench_syscalls import perf_counts  # noqa: E402
from stored_acquisitions import write_acquisition  # noqa: E402

MIB = 1 << 20
# case -> (acquisition, streams at once, rounds on the connection, connections)
CASES = {
    "one-256m": ("big", 1, 1, 1),
    "4m-again": ("small", 1, 64, 1),
    "16-streams": ("mid", 16, 1, 1),
    "64-conns": ("small", 1, 8, 64),
}
SIZES = {"big": 256 * MIB, "small": 4 * MIB, "mid": 16 * MIB}


def spawn(build, root):
    proc = subprocess.Popen([sys.executable, __file__, "--serve", str(build), str(root)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    return proc, int(proc.stdout.readline())


def fetch(client, port, case):
    """Runs `case` once: (bytes, seconds)."""
    name, streams, rounds, connections = CASES[case]
    start = time.perf_counter()
    clients = [subprocess.Popen([client, str(port), f"/acq/event?acquisition={name}&index=0", str(streams), str(rounds)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for _ in range(connections)]
    got = 0
    for c in clients:
        out, err = c.communicate()
        if c.returncode != 0:
            raise RuntimeError(f"{case} on port {port} failed: {out} {err}")
        got += int(out.split()[0])
        seconds = float(out.split()[1])
    if connections > 1:  # from the first start to the last end
        seconds = time.perf_counter() - start
    if got != SIZES[name] * streams * rounds * connections:
        raise RuntimeError(f"{case}: {got} bytes")
    return got, seconds


def counted(client, pid, port, case):
    """The server's system calls (and context switches) a MiB while `case`
    runs once: name -> count."""
    (got, _), counts = perf_counts(pid, lambda: fetch(client, port, case), "syscalls:sys_enter_*,context-switches")
    return {name: count * MIB / got for name, count in counts.items()}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=str(ROOT / "build"))
    p.add_argument("--baseline", action="append", default=[], help="another build directory (repeatable)")
    p.add_argument("--rounds", type=int, default=11)
    p.add_argument("--syscall-rounds", type=int, default=3)
    p.add_argument("--case", nargs="*", choices=list(CASES), default=list(CASES))
    p.add_argument("--serve", nargs=2, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.serve:
        serve_ours(*args.serve)
        return
    builds = {"ours": pathlib.Path(args.build)}
    for i, baseline in enumerate(args.baseline):
        builds[f"base{i + 1}" if len(args.baseline) > 1 else "baseline"] = pathlib.Path(baseline)
    client = str(pathlib.Path(args.build) / "benchmarks" / "web_api" / "web_api_h2_fetch")
    for label, build in builds.items():
        print(f"{label}: {build}")
    print(f"load average: {os.getloadavg()}")
    root = pathlib.Path(tempfile.mkdtemp(prefix="vumi-bench-h2-"))
    procs = []
    try:
        for name, size in SIZES.items():
            write_acquisition(root / name, 1, events_per_chunk=1, size=size)
        targets = {}
        for label, build in builds.items():
            proc, port = spawn(build, root)
            procs.append(proc)
            targets[label] = (proc.pid, port)
        labels = list(targets)
        for label in labels:  # warm: the files in the page cache, the servers' threads up
            for case in args.case:
                fetch(client, targets[label][1], case)
        speed = {(label, case): [] for label in labels for case in args.case}
        for r in range(args.rounds):
            order = labels[r % len(labels):] + labels[:r % len(labels)]
            for case in args.case:
                for label in order:
                    got, seconds = fetch(client, targets[label][1], case)
                    speed[(label, case)].append(got / MIB / seconds)
        print(f"load average: {os.getloadavg()}")
        for case in args.case:
            for label in labels:
                rounds = speed[(label, case)]
                line = f"{case:10} {label:9} {statistics.median(rounds):8.0f} MiB/s"
                if label != "ours":
                    ratios = [b / o for b, o in zip(rounds, speed[("ours", case)])]
                    line += (f"   {label}/ours {statistics.median(ratios):.2f} (rounds {min(ratios):.2f}-"
                             f"{max(ratios):.2f}, ours faster in {sum(x < 1 for x in ratios)} of {len(ratios)})")
                print(line)
        if args.syscall_rounds:
            calls = {(label, case): [] for label in labels for case in args.case}
            for r in range(args.syscall_rounds):
                order = labels[r % len(labels):] + labels[:r % len(labels)]
                for case in args.case:
                    for label in order:
                        pid, port = targets[label]
                        calls[(label, case)].append(counted(client, pid, port, case))
            for case in args.case:
                for label in labels:
                    rounds = calls[(label, case)]
                    med = {k: statistics.median(r.get(k, 0) for r in rounds) for r in rounds for k in r}
                    total = statistics.median(sum(v for k, v in r.items() if k != "context-switches") for r in rounds)
                    parts = ", ".join(f"{k} {v:.1f}" for k, v in sorted(med.items(), key=lambda kv: -kv[1])
                                      if v >= 0.1 and k != "context-switches")
                    print(f"{case:10} {label:9} {total:6.1f} calls/MiB ({parts}); "
                          f"context switches/MiB {med.get('context-switches', 0):.1f}")
    finally:
        for proc in procs:
            proc.stdin.close()
            proc.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
