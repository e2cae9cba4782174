"""Shared helpers of the route tests: a server on 127.0.0.1, an HTTP client
that ignores proxies, and the simulated board as a separate process."""
import os
import pathlib
import select
import subprocess
import time

import pytest
import requests

import zederid_or  # noqa: E402

ANSWER_STOP = "fcfd"
EVENT_STOP = "fafb"
METADATA = "params:\n  model: x\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: {}\n"
SIM_BOARD = pathlib.Path(zederid_or.__file__).resolve().parent.parent / "tests" / "support" / "sim_board"


class Api:
    """A started server and a keep-alive session to it."""

    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.server = zederid_or.Server(("127.0.0.1", 0), str(root))
        self.server.start()
        self.session = requests.Session()
        self.session.trust_env = False
        self.base = f"http://127.0.0.1:{self.server.address[1]}"

    def call(self, method, path, **kwargs):
        kwargs.setdefault("timeout", 30)
        return self.session.request(method, self.base + path, **kwargs)

    def stop(self):
        self.session.close()
        self.server.stop()

    def connect(self, board):
        r = self.call("PUT", "/connection/udp", params={"board": f"127.0.0.1:{board.port}",
                                                         "receiver": "127.0.0.1:0"})
        assert (r.status_code, r.text) == (200, "null")

    def data_format(self, events=EVENT_STOP, answers=ANSWER_STOP, model="x"):
        r = self.call("PUT", "/server/data-format", params={"model": model, "events": events, "answers": answers})
        assert (r.status_code, r.text) == (200, "null")

    def create(self, name, metadata=METADATA):
        r = self.call("POST", "/acq", params={"name": name}, json={"metadata": metadata})
        assert (r.status_code, r.text) == (200, "null")

    def output(self):
        r = self.call("GET", "/acq/output")
        assert r.status_code == 200
        return r.json()["name"]


def assert_error(response, error_id, status, message):
    assert response.status_code == status, response.text
    assert response.headers["content-type"] == "application/json"
    assert response.json() == {"error_id": error_id, "message": message}
    assert response.text == f'{{"error_id":{error_id},"message":"{message}"}}'


class SimBoard:
    """The simulated board CLI; prints "port N" and "streamed N"."""

    def __init__(self, *args):
        if not SIM_BOARD.exists():
            pytest.fail(f"{SIM_BOARD} is not built")
        self.proc = subprocess.Popen([str(SIM_BOARD), "--answer-stop-word", ANSWER_STOP,
                                      "--event-stop-word", EVENT_STOP, *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.readline(10).split()[1])

    def readline(self, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
            if ready:
                return self.proc.stdout.readline()
        raise TimeoutError("simulated board said nothing")

    def wait_streamed(self, limit=30):
        line = self.readline(limit)
        assert line.startswith("streamed"), line
        return int(line.split()[1])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def tree(path):
    """Every entry below `path`, links not followed: its bytes, its target,
    or None for a directory."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(path):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            key = os.path.relpath(full, path)
            if os.path.islink(full):
                out[key] = ("link", os.readlink(full))
            elif os.path.isdir(full):
                out[key] = None
            else:
                with open(full, "rb") as f:
                    out[key] = f.read()
    return out


def wait_until(predicate, limit=10.0, step=0.01):
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)
