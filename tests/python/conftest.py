"""Puts the built extension modules and the test support on sys.path, checks
every JSON answer the tests receive against the server's OpenAPI document
(api_document.py), and holds the fixtures the test files share: `api`, a
started server with its client (test_routes_common.Api),
`board_factory`, which starts simulated boards and closes them after the
test, and `descriptors`, which takes every descriptor the process has left."""
import atexit
import errno
import os
import pathlib
import resource
import shutil
import sys
import tempfile

import pytest
import requests

# The log files of the servers this run starts, in its own process and in the
# children that inherit the variable, go to one scratch folder, gone at the end.
if "XDG_DATA_HOME" not in os.environ:
    _logs = tempfile.mkdtemp(prefix="vumi-test-logs-")
    os.environ["XDG_DATA_HOME"] = _logs
    atexit.register(shutil.rmtree, _logs, ignore_errors=True)

_ROOT = pathlib.Path(__file__).resolve().parents[2]
_MODULES = os.environ.get("VUMI_PYTHON_DIR", str(_ROOT / "build" / "python"))
for p in (_MODULES, str(_ROOT / "tests" / "support")):
    if p not in sys.path:
        sys.path.insert(0, p)

import api_document  # noqa: E402
from test_routes_common import Api, SimBoard  # noqa: E402

_send = requests.Session.send


def _send_and_check(self, request, **kwargs):
    response = _send(self, request, **kwargs)
    if not kwargs.get("stream"):
        api_document.check_answer(response)
    return response


requests.Session.send = _send_and_check


def pytest_terminal_summary(terminalreporter):
    if api_document.checked or api_document.undocumented:
        terminalreporter.write_line(
            f"OpenAPI check: {len(api_document.checked)} JSON answers matched the document")
    if api_document.undocumented:
        terminalreporter.write_line(
            "OpenAPI check skipped routes the document does not describe: "
            + ", ".join(sorted(api_document.undocumented)))


@pytest.fixture
def api(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    a = Api(root)
    yield a
    a.stop()


@pytest.fixture
def board_factory():
    boards = []

    def make(*args):
        b = SimBoard(*args)
        boards.append(b)
        return b

    yield make
    for b in boards:
        b.close()


class Descriptors:
    """Takes every descriptor the process has left, under a soft limit a few
    above those open now, and gives them back with the limit."""

    def __init__(self, spare=32):
        self.saved = resource.getrlimit(resource.RLIMIT_NOFILE)
        self.spare = spare
        self.taken = []

    def take(self):
        """Takes what is left; the number taken."""
        if not self.taken:
            resource.setrlimit(resource.RLIMIT_NOFILE,
                               (len(os.listdir("/proc/self/fd")) + self.spare, self.saved[1]))
        before = len(self.taken)
        while True:
            try:
                self.taken.append(os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC))
            except OSError as e:
                assert e.errno == errno.EMFILE
                return len(self.taken) - before

    def asked(self, ask, times=1, attempts=50):
        """The results of `times` calls of `ask` made while no descriptor was
        free. A call during which the process let one go (a finalizer,
        another thread) may have used it: it does not count."""
        results = []
        for _ in range(attempts):
            self.take()
            result = ask()
            if self.take() == 0:
                results.append(result)
                if len(results) == times:
                    break
        return results

    def free(self):
        while self.taken:
            os.close(self.taken.pop())
        resource.setrlimit(resource.RLIMIT_NOFILE, self.saved)


@pytest.fixture
def descriptors():
    d = Descriptors()
    yield d
    d.free()
