"""Requests/s of a running zederid_or server with wrk (HTTP/1.1 keep-alive).

Usage: /usr/bin/python3 benchmarks/web_api/wrk_server.py BUILD_PYTHON_DIR [PATH] [CONNECTIONS]
Needs Debian's wrk. Not run by CI.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, sys.argv[1])
os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp(prefix="vumi-bench-logs-"))
import zederid_or  # noqa: E402

path = sys.argv[2] if len(sys.argv) > 2 else "/acq/output"
connections = sys.argv[3] if len(sys.argv) > 3 else "8"
with tempfile.TemporaryDirectory() as root:
    server = zederid_or.Server(("127.0.0.1", 0), root)
    server.start()
    try:
        out = subprocess.run(["wrk", "-t4", f"-c{connections}", "-d5s", "--latency",
                              f"http://127.0.0.1:{server.address[1]}{path}"],
                             capture_output=True, text=True, check=True)
        print(out.stdout)
    finally:
        server.stop()
