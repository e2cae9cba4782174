"""A Server dropped in any state ends the process cleanly (run under the
sanitizer build too, where a use-after-free fails the child)."""
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap

import pytest

os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp(prefix="vumi-test-logs-"))

import zederid_or  # noqa: E402

MODULES_DIR = str(pathlib.Path(zederid_or.__file__).resolve().parent)

PRELUDE = f"""
import sys, threading, socket
sys.path.insert(0, {MODULES_DIR!r})
import zederid_or
"""

CASES = {
    "del_started": """
        s = zederid_or.Server(("127.0.0.1", 0), OUT); s.start(); del s
    """,
    "exit_with_started": """
        s = zederid_or.Server(("127.0.0.1", 0), OUT); s.start()
    """,
    "del_after_stop": """
        s = zederid_or.Server(("127.0.0.1", 0), OUT); s.start(); s.stop(); del s
    """,
    "del_after_failed_bind": """
        taken = socket.socket(); taken.bind(("127.0.0.1", 0)); taken.listen()
        s = zederid_or.Server(("127.0.0.1", taken.getsockname()[1]), OUT)
        try:
            s.start()
        except OSError:
            pass
        else:
            raise SystemExit("bind should have failed")
        del s
    """,
    "del_with_requests_in_flight": """
        s = zederid_or.Server(("127.0.0.1", 0), OUT); s.start()
        host, port = s.address
        def hammer():
            for _ in range(200):
                try:
                    c = socket.create_connection((host, port), timeout=2)
                    c.sendall(b"GET /acq HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n")
                    c.recv(65536)
                    c.close()
                except OSError:
                    return
        threads = [threading.Thread(target=hammer, daemon=True) for _ in range(4)]
        for t in threads: t.start()
        # Half-sent requests too: a head that never ends.
        slow = socket.create_connection((host, port)); slow.sendall(b"GET /acq HTTP/1.1\\r\\n")
        del s
        for t in threads: t.join()
    """,
}


@pytest.mark.parametrize("name", list(CASES))
def test_dropped_server_exits_cleanly(name, tmp_path):
    script = PRELUDE + f"OUT = {str(tmp_path)!r}\n" + textwrap.dedent(CASES[name]) + "print('end')\n"
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert "end" in proc.stdout
