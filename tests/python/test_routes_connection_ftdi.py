"""The D2XX and D3XX routes, the device list and the connection information
against our fake FTDI libraries.

The server finds the vendor libraries by name on the library path, which a
process reads once at its start: the test that runs outside re-executes this
file with the fake libraries' directory on LD_LIBRARY_PATH."""
import ctypes
import os
import pathlib
import subprocess
import sys
import threading
import time

import pytest
import requests

INSIDE = os.environ.get("VUMI_FAKE_FTDI") == "1"
HERE = pathlib.Path(__file__).resolve()
ROOT = HERE.parents[2]
FAKE_DIR = pathlib.Path(os.environ.get("VUMI_PYTHON_DIR", str(ROOT / "build" / "python"))).parent \
    / "tests" / "connection" / "fake_ftdi"


@pytest.mark.skipif(INSIDE, reason="runs the tests below with the fake libraries")
def test_ftdi_routes_with_fake_libraries():
    if not (FAKE_DIR / "libftd2xx.so").exists():
        pytest.fail(f"fake FTDI libraries not built in {FAKE_DIR}")
    env = dict(os.environ)
    env["VUMI_FAKE_FTDI"] = "1"
    env["LD_LIBRARY_PATH"] = str(FAKE_DIR)
    cmd = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rs",
           "-k", "not test_ftdi_routes_with_fake_libraries", str(HERE)]
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=600, cwd=ROOT)
    print(r.stdout[-20000:], r.stderr[-4000:])
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-2000:]
    assert " passed" in r.stdout and "skipped" not in r.stdout


inside = pytest.mark.skipif(not INSIDE, reason="run by test_ftdi_routes_with_fake_libraries")

from test_routes_common import assert_error, wait_until  # noqa: E402

INVALID = (1, 400, "invalid arguments")
INVALID_TYPE = (2, 409, "invalid connection type")
CONFIG_FAILED = (3, 500, "failed to configure connection")
NOT_CONNECTED = (4, 409, "there is no connection")
TIMEOUT = (13, 408, "timed out while waiting for a response")
CONNECT_FAILED = (5, 400, "failed to open a connection")
UNKNOWN = (0, 500, "unknown error occurred")
OK = None
NO_LINK = {"connected": False, "connection_type": None, "connection_info": None}


class Fake:
    """The control functions of one fake library (the very library the
    server loaded: the same name on the same path)."""

    def __init__(self, soname, prefix):
        self.lib = ctypes.CDLL(soname)
        self.prefix = prefix
        self.fn("setting").restype = ctypes.c_longlong

    def fn(self, name):
        return getattr(self.lib, self.prefix + name)

    def reset(self):
        self.fn("reset")()

    def add(self, serial, description, com_port=-1):
        self.fn("add_device")(serial.encode(), description.encode(), com_port)

    def remove(self, serial):
        self.fn("remove_device")(serial.encode())

    def fail(self, entry_point, times=1):
        self.fn("fail")(entry_point.encode(), times)

    def setting(self, serial, name):
        return self.fn("setting")(serial.encode(), name.encode())

    def is_open(self, serial):
        return bool(self.fn("is_open")(serial.encode()))

    def take_written(self, serial):
        out = ctypes.create_string_buffer(65536)
        n = self.fn("take_written")(serial.encode(), out, len(out))
        return out.raw[:n]


@pytest.fixture
def fakes():
    d2, d3 = Fake("libftd2xx.so", "fake_d2xx_"), Fake("libftd3xx.so", "fake_d3xx_")
    for f in (d2, d3):
        f.reset()
    yield d2, d3
    for f in (d2, d3):
        f.reset()


def check(response, expected):
    if expected is OK:
        assert (response.status_code, response.text) == (200, "null")
    else:
        assert_error(response, *expected)


def info(api):
    r = api.call("GET", "/connection/info")
    assert r.status_code == 200, r.text
    return r.json()


def d2xx_info(serial, com_port=None, baud_rate=115200, rts_cts=False):
    return {"connected": True, "connection_type": "d2xx",
            "connection_info": {"serial_number": serial, "com_port": com_port, "baud_rate": baud_rate,
                                "rts_cts": rts_cts}}


def d3xx_info(serial, description):
    return {"connected": True, "connection_type": "d3xx",
            "connection_info": {"serial_number": serial, "description": description}}


def settings(fake, serial, *names):
    return tuple(fake.setting(serial, n) for n in names)


@inside
def test_d2xx_route_steps(api, fakes):
    d2, _ = fakes
    d2.add("FT1", "Board one", 7)
    d2.add("FT2", "Board two")
    TIMEOUTS = ("read_timeout", "write_timeout")
    # (query, failure to inject, answer, information afterwards, device and
    # settings to check afterwards)
    cases = [
        ({}, None, NOT_CONNECTED, NO_LINK, None),
        ({"baud_rate": 9600}, None, NOT_CONNECTED, NO_LINK, None),
        ({"serial_number": "FT1"}, None, OK, d2xx_info("FT1", 7),
         ("FT1", ("baud_rate", "flow", *TIMEOUTS), (115200, 0, 5, 5))),
        ({}, None, OK, d2xx_info("FT1", 7), None),
        ({"baud_rate": 9600}, None, OK, d2xx_info("FT1", 7, 9600), ("FT1", ("baud_rate",), (9600,))),
        # Time-outs come as the two flat keys, both or neither.
        ({"read_timeout_ms": 20, "write_timeout_ms": 50}, None, OK, d2xx_info("FT1", 7, 9600),
         ("FT1", TIMEOUTS, (20, 50))),
        ({"read_timeout_ms": 30}, None, INVALID, d2xx_info("FT1", 7, 9600), ("FT1", TIMEOUTS, (20, 50))),
        ({"write_timeout_ms": 30, "rts_cts": 1}, None, INVALID, d2xx_info("FT1", 7, 9600), None),
        ({"read_timeout_ms": 4294967296, "write_timeout_ms": 1, "baud_rate": 300}, None, INVALID,
         d2xx_info("FT1", 7, 9600), ("FT1", ("baud_rate", *TIMEOUTS), (9600, 20, 50))),
        # The largest write time-out.
        ({"read_timeout_ms": 1, "write_timeout_ms": 4294967295}, None, OK, d2xx_info("FT1", 7, 9600),
         ("FT1", TIMEOUTS, (1, 4294967295))),
        ({"rts_cts": 1}, None, OK, d2xx_info("FT1", 7, 9600, True), ("FT1", ("flow",), (0x100,))),
        ({"rts_cts": 2}, None, OK, d2xx_info("FT1", 7, 9600, False), ("FT1", ("flow",), (0,))),
        ({"rts_cts": 1}, "FT_SetFlowControl", CONFIG_FAILED, d2xx_info("FT1", 7, 9600), None),
        # A refused baud rate stops the request: neither time-outs nor flow
        # control are touched.
        ({"baud_rate": 300, "read_timeout_ms": 1, "write_timeout_ms": 1, "rts_cts": 1}, "FT_SetBaudRate",
         CONFIG_FAILED, d2xx_info("FT1", 7, 9600), ("FT1", ("flow", *TIMEOUTS), (0, 1, 4294967295))),
        # Devices that cannot be opened leave the open link current.
        ({"serial_number": "NOPE"}, None, CONNECT_FAILED, d2xx_info("FT1", 7, 9600), None),
        ({"serial_number": ""}, None, CONNECT_FAILED, d2xx_info("FT1", 7, 9600), None),
        ({"serial_number": "FT1\0"}, None, INVALID, d2xx_info("FT1", 7, 9600), None),
        ({"serial_number": "FT2", "baud_rate": 57600, "rts_cts": 1}, None, OK, d2xx_info("FT2", None, 57600, True),
         ("FT2", ("baud_rate", "flow"), (57600, 0x100))),
    ]
    for query, failure, answer, after, device in cases:
        if failure:
            d2.fail(failure)
        check(api.call("PUT", "/connection/d2xx", params=query), answer)
        assert info(api) == after, query
        if device:
            serial, names, values = device
            assert settings(d2, serial, *names) == values, query
    # The device of the replaced link is closed.
    assert wait_until(lambda: not d2.is_open("FT1"))


@inside
@pytest.mark.parametrize("kind,serial,read_timeout", [("d2xx", "FT1", "read_timeout"),
                                                     ("d3xx", "D3A", "in_pipe_timeout")])
def test_a_long_read_timeout_never_freezes_the_link(api, fakes, kind, serial, read_timeout):
    fake = fakes[0] if kind == "d2xx" else fakes[1]
    fake.add(serial, "Board", 3)
    api.data_format()  # the clear route needs running data workers
    check(api.call("PUT", f"/connection/{kind}", params={"serial_number": serial}), OK)
    slow = {"read_timeout_ms": 60000, "write_timeout_ms": 5}
    check(api.call("PUT", f"/connection/{kind}", params=slow), OK)
    if kind == "d2xx":
        assert fake.setting(serial, read_timeout) == 60000  # the device keeps the client's time-out
    else:
        # The reader runs the IN pipe at its 50 ms slice; writes keep the
        # client's OUT pipe time-out.
        assert wait_until(lambda: fake.setting(serial, read_timeout) == 50)
        assert fake.setting(serial, "out_pipe_timeout") == 5
    # Every route that uses the idle device gets it at once (the reader
    # never holds it for its read time-out).
    for method, path, params in [("GET", "/connection/info", None), ("GET", "/connection/list", None),
                                 ("PUT", "/connection/clear", None), ("PUT", f"/connection/{kind}", slow)]:
        start = time.monotonic()
        r = api.call(method, path, params=params)
        took = time.monotonic() - start
        assert r.status_code == 200, (path, r.text)
        assert took < 5.0, (path, took)  # not the read time-out's minute
    # The disconnect answers once the device is closed, so it opens again.
    start = time.monotonic()
    check(api.call("PUT", "/connection/disconnect"), OK)
    assert time.monotonic() - start < 5.0
    assert not fake.is_open(serial)
    check(api.call("PUT", f"/connection/{kind}", params={"serial_number": serial}), OK)


@inside
def test_d3xx_route_steps(api, fakes, board_factory):
    _, d3 = fakes
    d3.add("D3A", "USB3 board")
    PIPES = ("out_pipe_timeout", "in_pipe_timeout")
    check(api.call("PUT", "/connection/d3xx"), NOT_CONNECTED)
    board = board_factory()
    api.connect(board)
    udp = info(api)
    cases = [
        ({}, None, INVALID_TYPE, udp, None),
        ({"read_timeout_ms": 1, "write_timeout_ms": 1}, None, INVALID_TYPE, udp, None),
        ({"serial_number": "D3A\0"}, None, INVALID, udp, None),
        # The worker drops the old link before it opens the device.
        ({"serial_number": "NOPE"}, None, CONNECT_FAILED, NO_LINK, None),
        ({"serial_number": "D3A"}, None, OK, d3xx_info("D3A", "USB3 board"), (PIPES, (5, 5))),
        ({}, None, OK, d3xx_info("D3A", "USB3 board"), (PIPES, (5, 5))),
        ({"read_timeout_ms": 20, "write_timeout_ms": 50}, None, OK, d3xx_info("D3A", "USB3 board"),
         (PIPES, (50, 20))),
        ({"read_timeout_ms": 30}, None, INVALID, d3xx_info("D3A", "USB3 board"), (PIPES, (50, 20))),
        ({"read_timeout_ms": 30, "write_timeout_ms": 4294967296}, None, INVALID, d3xx_info("D3A", "USB3 board"),
         (PIPES, (50, 20))),
        ({"read_timeout_ms": 1, "write_timeout_ms": 1}, "FT_SetPipeTimeout", CONFIG_FAILED,
         d3xx_info("D3A", "USB3 board"), (PIPES, (50, 20))),
    ]
    for query, failure, answer, after, pipes in cases:
        if failure:
            d3.fail(failure)
        check(api.call("PUT", "/connection/d3xx", params=query), answer)
        assert info(api) == after, query
        if pipes:
            assert settings(d3, "D3A", *pipes[0]) == pipes[1], query
    # A literal `timeouts` key is the query reader's to refuse.
    r = api.call("PUT", "/connection/d3xx", params={"timeouts": "1"})
    assert (r.status_code, r.text) == (
        400, 'Failed to deserialize query string: invalid type: string "1", expected struct D2xxTimeouts')
    # A device whose list entry cannot be read cannot be described.
    d3.fail("FT_GetDeviceInfoList")
    assert_error(api.call("GET", "/connection/info"), *UNKNOWN)


@inside
def test_other_kinds_are_refused(api, fakes, board_factory):
    d2, d3 = fakes
    d2.add("FT1", "Board one")
    d3.add("D3A", "USB3 board")
    check(api.call("PUT", "/connection/d3xx", params={"serial_number": "D3A"}), OK)
    for path in ("/connection/d2xx", "/connection/serial"):
        check(api.call("PUT", path, params={"baud_rate": 9600}), INVALID_TYPE)
    check(api.call("PUT", "/connection/d2xx", params={"serial_number": "FT1"}), OK)
    check(api.call("PUT", "/connection/d3xx"), INVALID_TYPE)
    assert info(api) == d2xx_info("FT1")


def devices(api):
    r = api.call("GET", "/connection/list")
    assert r.status_code == 200, r.text
    return r.json()["devices"]


def d2xx_entry(serial, com_port, index, description):
    return {"D2xx": {"serial_number": serial, "com_port": com_port, "index": index, "description": description}}


@inside
def test_device_list(api, fakes, board_factory):
    d2, d3 = fakes
    ports = [d for d in devices(api) if "Serial" in d]  # this machine's serial ports
    assert devices(api) == ports
    d2.add("FT1", "Board one", 7)
    d2.add("FT2", "Board two")
    d3.add("D3A", "USB3 board")
    listed = ports + [d2xx_entry("FT1", 7, 0, "Board one"), d2xx_entry("FT2", None, 1, "Board two"),
                      {"D3xx": {"serial_number": "D3A", "description": "USB3 board"}}]
    assert devices(api) == listed
    # An open D2XX link comes last with index 0; the listing cannot open it
    # for its COM port.
    check(api.call("PUT", "/connection/d2xx", params={"serial_number": "FT2"}), OK)
    assert devices(api) == [*ports, d2xx_entry("FT1", 7, 0, "Board one"), d2xx_entry("FT2", None, 1, "Board two"),
                            listed[-1], d2xx_entry("FT2", None, 0, "Board two")]
    check(api.call("PUT", "/connection/d2xx", params={"serial_number": "FT1"}), OK)
    assert wait_until(lambda: not d2.is_open("FT2"))
    assert devices(api) == [*ports, d2xx_entry("FT1", None, 0, "Board one"), d2xx_entry("FT2", None, 1, "Board two"),
                            listed[-1], d2xx_entry("FT1", 7, 0, "Board one")]
    # The open device cannot be asked: no entry for it.
    d2.fail("FT_GetDeviceInfo")
    assert devices(api) == [*ports, d2xx_entry("FT1", None, 0, "Board one"), d2xx_entry("FT2", None, 1, "Board two"),
                            listed[-1]]
    # One listing failing leaves the others.
    d3.fail("FT_CreateDeviceInfoList")
    assert devices(api) == [*ports, d2xx_entry("FT1", None, 0, "Board one"), d2xx_entry("FT2", None, 1, "Board two"),
                            d2xx_entry("FT1", 7, 0, "Board one")]
    # D3XX and UDP links add nothing.
    check(api.call("PUT", "/connection/d3xx", params={"serial_number": "D3A"}), OK)
    assert devices(api) == listed
    api.connect(board_factory())
    assert devices(api) == listed


@inside
def test_clear_and_disconnect_ftdi_links(api, fakes):
    d2, d3 = fakes
    d2.add("FT1", "Board one")
    d3.add("D3A", "USB3 board")
    api.data_format()
    check(api.call("PUT", "/connection/d2xx", params={"serial_number": "FT1"}), OK)
    PURGES = ("purges_rx", "purges_tx")
    check(api.call("PUT", "/connection/clear"), OK)
    assert settings(d2, "FT1", *PURGES) == (1, 1)
    # The output side is cleared only after the input side.
    d2.fail("FT_Purge")
    assert_error(api.call("PUT", "/connection/clear"), *UNKNOWN)
    assert settings(d2, "FT1", *PURGES) == (1, 1)
    check(api.call("PUT", "/connection/clear"), OK)
    assert settings(d2, "FT1", *PURGES) == (2, 2)
    check(api.call("PUT", "/connection/disconnect"), OK)
    assert info(api) == NO_LINK
    assert wait_until(lambda: not d2.is_open("FT1"))
    # A D3XX link has no device buffers to clear.
    check(api.call("PUT", "/connection/d3xx", params={"serial_number": "D3A"}), OK)
    check(api.call("PUT", "/connection/clear"), OK)
    check(api.call("PUT", "/connection/disconnect"), OK)
    check(api.call("PUT", "/connection/disconnect"), OK)
    assert wait_until(lambda: not d3.is_open("D3A"))


@inside
def test_a_disconnect_ends_the_reads_of_the_dropped_link(api, fakes):
    d2, _ = fakes
    d2.add("FT1", "Board one")
    api.data_format()
    check(api.call("PUT", "/connection/d2xx", params={"serial_number": "FT1"}), OK)
    # Six reads to a board that never answers: each writes its command with
    # an id, then queues for the turn of its 100 id-less ones (one holds it).
    reads = [["ad0%d0000" % k] + [f"01{i:02x}" for i in range(100)] for k in range(6)]
    results = [None] * len(reads)

    def run(k):
        session = requests.Session()
        session.trust_env = False
        results[k] = session.request("GET", api.base + "/board/raw", json={"packages": reads[k]}, timeout=30)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(reads))]
    for t in threads:
        t.start()
    written = bytearray()

    def all_queued():
        written.extend(d2.take_written("FT1"))
        return len(written) >= 6 * 4 + 2

    assert wait_until(all_queued)
    check(api.call("PUT", "/connection/disconnect"), OK)
    # The device is let go as without reads: it opens again at once. The
    # reads answered as reads of a dropped link: each had a command written
    # that never got its answer.
    check(api.call("PUT", "/connection/d2xx", params={"serial_number": "FT1"}), OK)
    for t in threads:
        t.join(10)
    for r in results:
        assert_error(r, *TIMEOUT)
    assert len(written + d2.take_written("FT1")) == 6 * 4 + 2
