"""Puts the built extension modules and the test support on sys.path, checks
every JSON answer the tests receive against the server's OpenAPI document
(api_document.py), and holds the fixtures the test files share: `api`, a
started server with its client (test_routes_common.Api), and
`board_factory`, which starts simulated boards and closes them after the
test."""
import contextlib
import os
import pathlib
import resource
import sys

import pytest
import requests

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


@contextlib.contextmanager
def _descriptors_taken():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
    taken = []
    try:
        with contextlib.suppress(OSError):
            while True:
                taken.append(os.open(os.devnull, os.O_RDONLY))
        yield
    finally:
        for fd in taken:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@pytest.fixture
def descriptors_taken():
    """A context manager: within it, every descriptor this process may open
    is taken (at a soft limit lowered to 256); given back after it."""
    return _descriptors_taken
