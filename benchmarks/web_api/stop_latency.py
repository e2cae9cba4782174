#!/usr/bin/python3
"""How long Server.stop() takes after PUT /server/shutdown and after Ctrl-C;
prints the median and the worst of several runs (goal: under 100 ms each).

Usage: /usr/bin/python3 benchmarks/web_api/stop_latency.py BUILD_PYTHON_DIR [RUNS]
Not run by CI.
"""
import http.client
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

MODULES = os.path.abspath(sys.argv[1])
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 10
sys.path.insert(0, MODULES)
# The servers log to standard output; the figures go to the real one.
figures = os.fdopen(os.dup(1), "w")
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp(prefix="vumi-bench-logs-"))
import zederid_or  # noqa: E402

CTRL_C_CHILD = textwrap.dedent("""
    import sys, time
    sys.path.insert(0, sys.argv[1])
    import zederid_or
    s = zederid_or.Server(("127.0.0.1", 0), sys.argv[2])
    s.start()
    try:
        print("PORT", s.address[1], flush=True)
        while True:
            time.sleep(0.05)
    except KeyboardInterrupt:
        pass
    started = time.perf_counter()
    s.stop()
    print("STOP_SECONDS=%fs" % (time.perf_counter() - started), flush=True)
""")


def after_shutdown_route(root):
    s = zederid_or.Server(("127.0.0.1", 0), root)
    s.start()
    conn = http.client.HTTPConnection(*s.address, timeout=10)
    conn.request("PUT", "/server/shutdown")
    conn.getresponse().read()
    conn.close()
    started = time.perf_counter()
    s.stop()
    return time.perf_counter() - started


def after_ctrl_c(root):
    proc = subprocess.Popen([sys.executable, "-c", CTRL_C_CHILD, MODULES, root],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        while not proc.stdout.readline().startswith("PORT"):
            pass
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    # The child's log lines may run into the figure's line.
    return float(re.search(r"STOP_SECONDS=([0-9.]+)s", out).group(1))


def report(name, seconds):
    ms = [s * 1000 for s in seconds]
    print(f"{name:34s} median {statistics.median(ms):8.1f} ms   worst {max(ms):8.1f} ms   (goal < 100 ms)",
          file=figures, flush=True)


with tempfile.TemporaryDirectory() as root:
    print(f"load: {' '.join(open('/proc/loadavg').read().split()[:3])}", file=figures, flush=True)
    report("stop() after PUT /server/shutdown", [after_shutdown_route(root) for _ in range(RUNS)])
    report("stop() after Ctrl-C", [after_ctrl_c(root) for _ in range(RUNS)])
