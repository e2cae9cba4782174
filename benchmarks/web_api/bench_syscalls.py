#!/usr/bin/python3
"""Server system calls per keep-alive request (not run by CI).

  /usr/bin/python3 benchmarks/web_api/bench_syscalls.py [--build BUILD_DIR] [--baseline BUILD_DIR]
                                                       [--requests N] [--rounds R]

One client (http.client, one keep-alive connection, requests one after
another) sends N requests while `strace -f -c` counts every system call of
the server's process, for:
  - GET /acq/output (the cheap route: it only answers {"name":null}),
  - GET /board/raw with one command against the simulated board.
Prints the calls a request, in total and for each call made at least 0.05
times a request, the median over the rounds. With --baseline, a server of
another build is counted in the same rounds. strace slows the server: only counts are shown.
"""
import argparse
import http.client
import json
import pathlib
import re
import signal
import statistics
import subprocess
import time

from bench_latency import ROOT, builds_of, serve_with_boards


def counted(pid, port, path, n, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    headers = {"Content-Type": "application/json"} if body else {}

    failed = 0

    def one():
        nonlocal failed
        conn.request("GET", path, body=body, headers=headers)
        r = conn.getresponse()
        r.read()
        failed += r.status != 200

    for _ in range(200):
        one()
    tracer = subprocess.Popen(["strace", "-f", "-c", "-p", str(pid)], stderr=subprocess.PIPE, text=True)
    time.sleep(1.0)  # strace attaches to every thread
    failed = 0
    for _ in range(n):
        one()
    tracer.send_signal(signal.SIGINT)
    report = tracer.communicate()[1]
    conn.close()
    calls = {}
    for line in report.splitlines():
        m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", line)
        if m and m.group(2) != "total":
            calls[m.group(2)] = int(m.group(1)) / n
    return calls, failed


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(ROOT / "build"))
    p.add_argument("--baseline", help="another build directory, counted in the same rounds")
    p.add_argument("--requests", type=int, default=2000)
    p.add_argument("--rounds", type=int, default=3)
    args = p.parse_args()
    build = pathlib.Path(args.build)
    servers = builds_of(args)
    procs = []
    try:
        targets = {label: (proc.pid, port) for label, (proc, port) in serve_with_boards(build, servers, procs).items()}
        raw = json.dumps({"packages": ["ad010000"]})
        routes = {"GET /acq/output": ("/acq/output", None), "GET /board/raw": ("/board/raw", raw)}
        results = {(label, route): [] for label in targets for route in routes}
        for _ in range(args.rounds):
            for route, (path, body) in routes.items():
                for label, (pid, port) in targets.items():
                    results[(label, route)].append(counted(pid, port, path, args.requests, body))
        for (label, route), rounds in results.items():
            total = statistics.median(sum(r.values()) for r, _ in rounds)
            parts = ", ".join(f"{name} {statistics.median(r.get(name, 0) for r, _ in rounds):.2f}" for name in
                              sorted({k for r, _ in rounds for k in r}, key=lambda k: -rounds[0][0].get(k, 0))
                              if statistics.median(r.get(name, 0) for r, _ in rounds) >= 0.05)
            failed = sum(f for _, f in rounds)
            print(f"{label:9} {route:16} {total:6.2f} calls/request  ({parts}), not 200: {failed}")
    finally:
        for proc in procs:
            proc.stdin.close()
            proc.wait()


if __name__ == "__main__":
    main()
