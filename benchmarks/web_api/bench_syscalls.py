#!/usr/bin/python3
"""Server system calls per keep-alive request (not run by CI).

  /usr/bin/python3 benchmarks/web_api/bench_syscalls.py [--build BUILD_DIR] [--baseline BUILD_DIR]
                                                        [--path PATH] [--requests N]

The server runs in a child process under `strace -f -c`; one client sends N
and then 3N requests one after another on one keep-alive connection, each in
a run of its own, and the difference of the two runs' counts over 2N is
what one request costs (start and stop cancel out). Needs Debian's strace.
"""
import argparse
import http.client
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]

SERVE = """
import os, sys, tempfile
os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp(prefix="vumi-bench-logs-"))
sys.path.insert(0, sys.argv[1])
import zederid_or
with tempfile.TemporaryDirectory() as root:
    s = zederid_or.Server(("127.0.0.1", 0), root)
    s.start()
    print(s.address[1], file=sys.stderr, flush=True)
    sys.stdin.readline()
    s.stop()
"""


def counts(build, path, requests):
    with tempfile.NamedTemporaryFile(suffix=".strace") as out:
        child = subprocess.Popen(["strace", "-f", "-c", "-o", out.name, sys.executable, "-c", SERVE,
                                  str(pathlib.Path(build) / "python")],
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        port = int(child.stderr.readline())
        connection = http.client.HTTPConnection("127.0.0.1", port)
        for _ in range(requests):
            connection.request("GET", path)
            connection.getresponse().read()
        connection.close()
        child.stdin.write("\n")
        child.stdin.close()
        child.wait()
        table = {}
        for line in pathlib.Path(out.name).read_text().splitlines():
            fields = line.split()
            if len(fields) >= 5 and re.fullmatch(r"\d+", fields[3]) and fields[-1] != "total":
                table[fields[-1]] = int(fields[3])
        return table


def per_request(build, path, requests):
    few, many = counts(build, path, requests), counts(build, path, 3 * requests)
    return {name: (many.get(name, 0) - few.get(name, 0)) / (2 * requests) for name in set(few) | set(many)}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(ROOT / "build"))
    p.add_argument("--baseline", help="another build directory, measured the same way")
    p.add_argument("--path", default="/acq/output")
    p.add_argument("--requests", type=int, default=2000)
    args = p.parse_args()
    builds = [("this", args.build)] + ([("baseline", args.baseline)] if args.baseline else [])
    results = {label: per_request(build, args.path, args.requests) for label, build in builds}
    names = sorted({n for r in results.values() for n, v in r.items() if abs(v) >= 0.05})
    print(f"server system calls per keep-alive GET {args.path}")
    print(f"{'call':<20}" + "".join(f"{label:>10}" for label, _ in builds))
    for name in names:
        print(f"{name:<20}" + "".join(f"{results[label].get(name, 0):>10.2f}" for label, _ in builds))
    print(f"{'total':<20}" + "".join(f"{sum(results[label].values()):>10.2f}" for label, _ in builds))


if __name__ == "__main__":
    main()
