#!/usr/bin/python3
"""Request latency of the server beside Python's stdlib server (not run by CI).

  /usr/bin/python3 benchmarks/web_api/bench_latency.py [--build BUILD_DIR] [--baseline BUILD_DIR]
                                                      [--requests N] [--rounds R] [--seconds S]

One Python client (http.client, one keep-alive connection, requests one
after another) times, in the same run and in alternating rounds:
  - GET /acq/output on our server (it only answers {"name":null}),
  - GET / on http.server.ThreadingHTTPServer answering the same body,
  - GET /board/raw with one command against the simulated board,
  - GET / on a blocking socket loop that sends a fixed answer to every read:
    no server does less, so this is about the client's own cost (the floor).
The client's own cost is in every figure. p50 and p99 are the medians over
the rounds. With --baseline, a second server of another build (e.g. before a
change) is timed in the same rounds, so a shared machine's load falls on both.
Then wrk gives requests/s with 16 keep-alive clients for each server but the
floor.

Every server runs in a process of its own (ours on its own threads; its
standard output goes to /dev/null, its log files are still written). The
load average is printed: the machine may be shared.
"""
import argparse
import http.client
import json
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
ANSWERS, EVENTS = "fcfd", "fafb"
BODY = b'{"name":null}'


def serve_ours(build, root=None):
    """Serves `root` (else a scratch folder, removed after) until standard
    input ends; the port goes out first."""
    sys.path.insert(0, str(pathlib.Path(build) / "python"))
    import zederid_or
    scratch = root is None
    if scratch:
        root = tempfile.mkdtemp(prefix="vumi-bench-root-")
    # The port goes out on the real standard output; log lines to /dev/null.
    out = os.fdopen(os.dup(1), "w")
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    server = zederid_or.Server(("127.0.0.1", 0), root)
    server.start()
    print(server.address[1], file=out, flush=True)
    sys.stdin.read()
    server.stop()
    if scratch:
        shutil.rmtree(root, ignore_errors=True)


def serve_stdlib():
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True  # headers and body go out as two writes

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(BODY)))
            self.end_headers()
            self.wfile.write(BODY)

        def log_message(self, *args):
            pass

    class Server(ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            pass  # wrk resets its connections at the end

    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    import threading
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


def serve_raw():
    import socket
    import threading
    answer = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(BODY)) + BODY
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)

    def answer_all(conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with conn:
            try:
                while conn.recv(65536):  # one request per read: the client waits for each answer
                    conn.sendall(answer)
            except OSError:
                pass

    def accept_all():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=answer_all, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_all, daemon=True).start()
    sys.stdin.read()


def spawn(*args):
    proc = subprocess.Popen([sys.executable, __file__, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    return proc, int(proc.stdout.readline())


def builds_of(args):
    """The builds a run compares: label -> build directory (ours, and the
    baseline's when --baseline is given)."""
    servers = {"ours": pathlib.Path(args.build)}
    if args.baseline:
        servers["baseline"] = pathlib.Path(args.baseline)
    return servers


def serve_with_boards(build, servers, procs):
    """Starts a server of each build in `servers` (label: build directory),
    linked to a simulated board of its own (from `build`) and told its stop
    words: label -> (its process, its port). Every process started goes into
    `procs`."""
    started = {}
    for label, server_build in servers.items():
        proc, port = spawn("--serve", "ours", "--build", str(server_build))
        procs.append(proc)
        board = subprocess.Popen([str(build / "tests" / "support" / "sim_board"), "--answer-stop-word", ANSWERS,
                                  "--event-stop-word", EVENTS], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True)
        procs.append(board)
        board_port = int(board.stdout.readline().split()[1])
        setup = http.client.HTTPConnection("127.0.0.1", port)
        for target in (f"/server/data-format?model=x&events={EVENTS}&answers={ANSWERS}",
                       f"/connection/udp?board=127.0.0.1:{board_port}&receiver=127.0.0.1:0"):
            setup.request("PUT", target)
            r = setup.getresponse()
            r.read()
            assert r.status == 200, (label, target, r.status)
        setup.close()
        started[label] = (proc, port)
    return started


def timed(port, path, n, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    headers = {"Content-Type": "application/json"} if body else {}
    for _ in range(min(200, n)):
        conn.request("GET", path, body=body, headers=headers)
        conn.getresponse().read()
    times = []
    failed = 0
    clock = time.perf_counter_ns
    for _ in range(n):
        t0 = clock()
        conn.request("GET", path, body=body, headers=headers)
        r = conn.getresponse()
        r.read()
        times.append(clock() - t0)
        failed += r.status != 200
    conn.close()
    times.sort()
    return times[len(times) // 2] / 1e6, times[len(times) * 99 // 100] / 1e6, failed


def wrk(url, connections, seconds, body=None):
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
        if body:
            f.write(f'wrk.method = "GET"\nwrk.body = \'{body}\'\nwrk.headers["Content-Type"] = "application/json"\n')
        script = f.name
    out = subprocess.run(["wrk", "--latency", "-t", "4", "-c", str(connections), "-d", f"{seconds}s", "-s", script,
                          url], capture_output=True, text=True, check=True).stdout
    os.unlink(script)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = dict(re.findall(r"^\s+(50)%\s+(\S+)", out, re.M)).get("50")
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, p50, int(bad.group(1)) if bad else 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(ROOT / "build"))
    p.add_argument("--requests", type=int, default=3000)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--seconds", type=int, default=3)
    p.add_argument("--baseline", help="another build directory: its server's rows are timed in the same rounds")
    p.add_argument("--serve", choices=["ours", "stdlib", "raw"])
    args = p.parse_args()
    if args.serve == "ours":
        return serve_ours(args.build)
    if args.serve == "stdlib":
        return serve_stdlib()
    if args.serve == "raw":
        return serve_raw()

    build = pathlib.Path(args.build)
    # Each of our servers (this build, and the baseline's when given) gets a
    # simulated board of its own; its rows are timed in the same rounds.
    servers = builds_of(args)
    procs = []
    try:
        ports = {label: port for label, (_, port) in serve_with_boards(build, servers, procs).items()}
        stdlib, stdlib_port = spawn("--serve", "stdlib")
        procs.append(stdlib)
        raw_server, raw_port = spawn("--serve", "raw")
        procs.append(raw_server)
        raw = json.dumps({"packages": ["ad010000"]})

        # (row, port, path, body), timed in this order in every round.
        timings = [("stdlib GET /", stdlib_port, "/", None), ("floor: raw socket GET /", raw_port, "/", None)]
        for label, port in ports.items():
            timings += [(f"{label} GET /acq/output", port, "/acq/output", None),
                        (f"{label} GET /board/raw, 1 command", port, "/board/raw", raw)]

        print(f"{time.strftime('%H:%M:%S')} load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        rows = {name: [] for name, *_ in timings}
        for _ in range(args.rounds):
            for name, port, path, body in timings:
                rows[name].append(timed(port, path, args.requests, body))
        print(f"1 keep-alive client, {args.requests} requests x {args.rounds} rounds (median of rounds):")
        p50 = {}
        for name, runs in rows.items():
            p50[name] = statistics.median(r[0] for r in runs)
            p99 = statistics.median(r[1] for r in runs)
            failed = sum(r[2] for r in runs)
            print(f"  {name:36s} p50 {p50[name]:.3f} ms  p99 {p99:.3f} ms  non-200 {failed}")
        for label in ports:
            print(f"  {label} cheap route / stdlib p50: {p50[f'{label} GET /acq/output'] / p50['stdlib GET /']:.2f}")
        print(f"  floor / stdlib p50: {p50['floor: raw socket GET /'] / p50['stdlib GET /']:.2f}")

        if shutil.which("wrk"):
            print(f"wrk, 16 keep-alive clients, {args.seconds} s:")
            for name, port, path, body in timings:
                if name.startswith("floor"):
                    continue  # answers reads, not requests: no pipelining client may use it
                rps, wp50, bad = wrk(f"http://127.0.0.1:{port}{path}", 16, args.seconds, body)
                print(f"  {name:36s} {rps:10,.0f} req/s  p50 {wp50}  non-2xx {bad}")
        else:
            print("wrk not found: no throughput figures")
        print(f"{time.strftime('%H:%M:%S')} load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    finally:
        for proc in procs:
            proc.stdin.close()
            proc.wait(10)


if __name__ == "__main__":
    main()
