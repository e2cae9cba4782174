#!/usr/bin/python3
"""Server system calls per cheap request, counted untraced (not run by CI).

  /usr/bin/python3 benchmarks/web_api/bench_syscalls.py [--build BUILD_DIR] [--baseline BUILD_DIR ...]
                                                       [--requests N] [--rounds R] [--case CASE ...]

`perf stat` on the system-call tracepoints (syscalls:sys_enter_*), attached
to the server's process, counts every call it makes while a client sends
GET /acq/output (it only answers {"name":null}); the server runs at full
speed, unlike under strace, which slows it until the next request already
waits and so flatters the count. Cases:
  curl-h1   curl, one HTTP/1.1 keep-alive connection, N requests one after
            another;
  wrk-h1    wrk, 16 keep-alive connections for 3 s (wrk's request count);
  h2        HTTP/2 with prior knowledge (python h2: curl 7.88 fails the
            second request on a reused prior-knowledge connection), one
            connection, N requests one after another.
Prints the calls a request, in total and for each call made at least 0.05
times a request, the median over the rounds. Each --baseline (given once or
more) is another build whose server is counted in the same rounds. Needs
linux-perf with tracepoints readable (root, or perf_event_paranoid <= -1),
curl, wrk and python h2.
"""
import argparse
import os
import pathlib
import re
import signal
import socket
import statistics
import subprocess
import tempfile

from bench_latency import ROOT, spawn

CASES = ["curl-h1", "wrk-h1", "h2"]


def client(case, port, n):
    """Runs the client of `case` to the end: the requests it made, and those
    not answered 200."""
    url = f"http://127.0.0.1:{port}/acq/output"
    if case == "wrk-h1":
        out = subprocess.run(["wrk", "-t2", "-c16", "-d3s", url], capture_output=True, text=True, check=True).stdout
        made = int(re.search(r"(\d+) requests in", out).group(1))
        bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        return made, int(bad.group(1)) if bad else 0
    if case == "h2":
        return h2_requests(port, n)
    # The fragment is not sent: every request is the same, on one connection.
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}\\n", f"{url}#[1-{n}]"]
    codes = subprocess.run(args, capture_output=True, text=True, check=True).stdout.split()
    return len(codes), sum(code != "200" for code in codes)


def h2_requests(port, n):
    import h2.config
    import h2.connection
    import h2.events
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    failed = 0
    for _ in range(n):
        stream_id = conn.get_next_available_stream_id()
        conn.send_headers(stream_id, [(":method", "GET"), (":path", "/acq/output"), (":scheme", "http"),
                                      (":authority", "bench")], end_stream=True)
        sock.sendall(conn.data_to_send())
        ended = False
        while not ended:
            data = sock.recv(65536)
            if not data:
                raise RuntimeError("the server closed the connection")
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived):
                    failed += dict(event.headers)[b":status"] != b"200"
                if isinstance(event, h2.events.DataReceived):
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                if isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)) and event.stream_id == stream_id:
                    ended = True
            out = conn.data_to_send()
            if out:
                sock.sendall(out)
    sock.close()
    return n, failed


def perf_counts(pid, run, events="syscalls:sys_enter_*"):
    """Runs `run()` with `events` counted on the process `pid`, the counters
    on only meanwhile: what `run` answered, and event -> count (system calls
    by their name)."""
    with tempfile.TemporaryDirectory(prefix="vumi-bench-perf-") as scratch:
        control, ack = pathlib.Path(scratch) / "control", pathlib.Path(scratch) / "ack"
        os.mkfifo(control)
        os.mkfifo(ack)
        # Started with the counters off and turned on once perf has opened
        # them on every thread (with every tracepoint, that takes seconds).
        perf = subprocess.Popen(["perf", "stat", "-x", ",", "-e", events, "-p", str(pid), "-D", "-1",
                                 "--control", f"fifo:{control},{ack}"], stderr=subprocess.PIPE, text=True)
        with open(control, "w") as ctl, open(ack) as acked:
            def tell(command):
                ctl.write(command + "\n")
                ctl.flush()
                acked.readline()

            tell("enable")
            answered = run()
            tell("disable")
        perf.send_signal(signal.SIGINT)
        report = perf.communicate()[1]
    counts = {}
    for line in report.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[0].isdigit() and int(fields[0]):
            counts[fields[2].removeprefix("syscalls:sys_enter_")] = int(fields[0])
    return answered, counts


def counted(pid, port, case, n):
    """The server's system calls a request while `case` runs: name -> calls,
    and the requests not answered 200."""
    client(case, port, 200)  # warm
    (made, failed), calls = perf_counts(pid, lambda: client(case, port, n))
    return {name: count / made for name, count in calls.items()}, failed


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(ROOT / "build"))
    p.add_argument("--baseline", action="append", default=[], help="another build directory (repeatable)")
    p.add_argument("--requests", type=int, default=5000)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--case", nargs="*", choices=CASES, default=CASES)
    args = p.parse_args()
    builds = {"ours": pathlib.Path(args.build)}
    for i, baseline in enumerate(args.baseline):
        builds[f"base{i + 1}" if len(args.baseline) > 1 else "baseline"] = pathlib.Path(baseline)
    for label, build in builds.items():
        print(f"{label}: {build}")
    procs = []
    try:
        targets = {}
        for label, build in builds.items():
            proc, port = spawn("--serve", "ours", "--build", str(build))
            procs.append(proc)
            targets[label] = (proc.pid, port)
        results = {(label, case): [] for case in args.case for label in targets}
        for _ in range(args.rounds):
            for case in args.case:
                for label, (pid, port) in targets.items():
                    results[(label, case)].append(counted(pid, port, case, args.requests))
        for (label, case), rounds in results.items():
            total = statistics.median(sum(r.values()) for r, _ in rounds)
            names = sorted({k for r, _ in rounds for k in r}, key=lambda k: -statistics.median(r.get(k, 0) for r, _ in rounds))
            parts = ", ".join(f"{name} {statistics.median(r.get(name, 0) for r, _ in rounds):.2f}" for name in names
                              if statistics.median(r.get(name, 0) for r, _ in rounds) >= 0.05)
            failed = sum(f for _, f in rounds)
            print(f"{label:9} {case:8} {total:6.2f} calls/request  ({parts}), not 200: {failed}")
    finally:
        for proc in procs:
            proc.stdin.close()
            proc.wait()


if __name__ == "__main__":
    main()
