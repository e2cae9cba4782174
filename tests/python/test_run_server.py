"""The server of scripts/run-server (scripts/serve.py, run here without the
script's set-up and build): stopped by Ctrl-C or SIGTERM while the simulated
board streams, it logs the stop, keeps every event the link passed on to it
before the signal and exits 0; on a taken port it says so in one line."""
import os
import pathlib
import queue
import select
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest
import requests

import zederid_or
from test_main_road import EVENT_SIZE, START_STREAM, stored_events
from test_routes_common import EVENT_STOP, METADATA, SimBoard, wait_until

SERVE = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "serve.py"
MODULES = pathlib.Path(zederid_or.__file__).resolve().parent


class Relay:
    """The board's UDP link with the test in the middle: passes datagrams on
    both ways and keeps the events passed on to the server (the board's
    datagrams are set to one event each)."""

    def __init__(self, board_port):
        self.to_server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.to_server.bind(("127.0.0.1", 0))
        self.to_board = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.to_board.connect(("127.0.0.1", board_port))
        self.port = self.to_server.getsockname()[1]
        self.lock = threading.Lock()
        self.passed = []
        self.closed = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        server = None
        while not self.closed:
            ready, _, _ = select.select([self.to_server, self.to_board], [], [], 0.1)
            try:
                if self.to_server in ready:
                    data, server = self.to_server.recvfrom(65536)
                    self.to_board.send(data)
                if self.to_board in ready:
                    data = self.to_board.recv(65536)
                    event = data.endswith(bytes.fromhex(EVENT_STOP))
                    with self.lock:
                        self.to_server.sendto(data, server)
                        if event:
                            self.passed.append(data[16:])
            except OSError:  # the server has gone
                pass

    def close(self):
        self.closed = True
        self.thread.join(10)
        self.to_server.close()
        self.to_board.close()


class Serve:
    """scripts/serve.py on 127.0.0.1 with the build's modules; its output
    lines are collected as they come."""

    def __init__(self, root, port=0, sigint_ignored=False):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env["PYTHONPATH"] = str(MODULES)
        args = [sys.executable, str(SERVE), "127.0.0.1", str(port), str(root)]
        if sigint_ignored:  # as a shell starts a background job
            args = ["bash", "-c", 'trap "" INT; exec "$@"', "bash", *args]
        self.proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def serving_port(self, limit=30):
        deadline = time.monotonic() + limit
        while True:
            line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            if " serving http://" in line:
                return int(line.split("http://127.0.0.1:")[1].split("/")[0])

    def finish(self, limit=60):
        """Waits for the end; returns the exit status and the output lines
        not read yet."""
        try:
            self.proc.wait(limit)
        finally:
            self.kill()
        self.reader.join(10)
        self.proc.stdout.close()
        return self.proc.returncode, list(self.lines.queue)

    def kill(self):
        """Ends the process if it still runs: a test that failed early leaves
        no server behind."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.mark.parametrize("sig, sigint_ignored", [
    pytest.param(signal.SIGINT, False, id="ctrl-c"),
    pytest.param(signal.SIGTERM, False, id="sigterm"),
    pytest.param(signal.SIGTERM, True, id="sigterm-with-sigint-ignored"),
])
def test_a_stop_mid_stream_keeps_every_event_sent_and_is_logged(tmp_path, sig, sigint_ignored):
    board = SimBoard("--events", "1000000", "--rate", "1000", "--event-size", str(EVENT_SIZE),
                     "--datagram-payload", str(EVENT_SIZE + 2))
    relay = Relay(board.port)
    serve = Serve(tmp_path, sigint_ignored=sigint_ignored)
    try:
        session = requests.Session()
        session.trust_env = False
        base = f"http://127.0.0.1:{serve.serving_port()}"

        def call(method, path, params=None, body=None):
            return session.request(method, base + path, params=params, json=body, timeout=30).status_code

        assert call("PUT", "/connection/udp", {"board": f"127.0.0.1:{relay.port}", "receiver": "127.0.0.1:0"}) == 200
        assert call("PUT", "/server/data-format", {"model": "x", "events": EVENT_STOP, "answers": "fcfd"}) == 200
        assert call("POST", "/acq", {"name": "run"}, {"metadata": METADATA}) == 200
        assert call("PUT", "/acq/output", {"name": "run"}) == 200
        assert call("PUT", "/board/raw", body={"packages": [START_STREAM]}) == 200  # sent, answer not awaited
        assert wait_until(lambda: len(relay.passed) >= 200, limit=30)
        session.close()
        with relay.lock:  # the signal goes after every event counted here
            sent = len(relay.passed)
            serve.proc.send_signal(sig)
        code, lines = serve.finish()
    finally:
        serve.kill()
        relay.close()
        board.close()

    assert code == 0, lines
    assert not any("Traceback" in line for line in lines), lines
    assert any(line.endswith("Interrupted. Cleaning up...") for line in lines), lines
    assert any(line.endswith("Cleanup successful") for line in lines), lines
    # Every event passed on before the signal, in order, none torn; those
    # after it may be stored too.
    stored = stored_events(tmp_path / "run")
    assert len(stored) >= sent
    assert stored == relay.passed[:len(stored)]


def test_a_taken_port_is_told_in_one_line(tmp_path):
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        code, lines = Serve(tmp_path, port).finish()
    assert code != 0
    assert len(lines) == 1, lines
    assert f"port {port} of 127.0.0.1 is taken" in lines[0] and "PORT=" in lines[0], lines
