"""The /connection routes against a real server and real links: the
simulated UDP board and pseudo-terminals. The FTDI routes are in
test_routes_connection_ftdi.py, the scan in test_mdns.py."""
import os
import select
from concurrent.futures import ThreadPoolExecutor

import pytest

from test_routes_common import ANSWER_STOP, assert_error

INVALID = (1, 400, "invalid arguments")
CONNECT_FAILED = (5, 400, "failed to open a connection")
NOT_CONNECTED = (4, 409, "there is no connection")


def connect(api, board, receiver="127.0.0.1:0"):
    return api.call("PUT", "/connection/udp", params={"board": board, "receiver": receiver})


def linked(api):
    """Whether a link is open: a read of no commands needs one."""
    r = api.call("GET", "/board/raw", json={"packages": []})
    return r.status_code == 200


def test_invalid_addresses_leave_the_link(api, board_factory):
    board = board_factory()
    good = f"127.0.0.1:{board.port}"
    r = connect(api, good)
    assert (r.status_code, r.text) == (200, "null")
    cases = [
        # receiver: a literal socket address only
        (good, "localhost:5000"),
        (good, "127.0.0.1"),
        (good, "127.1:5000"),
        (good, "[::1]"),
        (good, "127.0.0.1:70000"),
        # board: no colon, empty or bad port, empty host
        ("myboard", "127.0.0.1:0"),
        ("myboard:", "127.0.0.1:0"),
        ("myboard:70000", "127.0.0.1:0"),
        ("myboard:-1", "127.0.0.1:0"),
        (":4660", "127.0.0.1:0"),
        ("...:4660", "127.0.0.1:0"),
    ]
    for board_text, receiver in cases:
        assert_error(connect(api, board_text, receiver), *INVALID)
        assert linked(api), (board_text, receiver)


def test_names_and_links(api, board_factory):
    board = board_factory()
    # A name goes to the system resolver; a trailing dot and a '+' port are fine.
    for text in [f"localhost:{board.port}", f"localhost.:+{board.port}"]:
        r = connect(api, text)
        assert (r.status_code, r.text) == (200, "null"), text
        assert api.call("GET", "/board/raw", json={"packages": ["ad010000"]}).status_code == 408  # no data format
    # A receiver address that cannot be bound: the worker keeps the link.
    assert_error(connect(api, f"127.0.0.1:{board.port}", "192.0.2.1:0"), *CONNECT_FAILED)
    assert linked(api)
    # An IPv6 board from an IPv4 receiver: the old link is dropped, the new
    # one fails.
    assert_error(connect(api, f"[::1]:{board.port}", "127.0.0.1:0"), *CONNECT_FAILED)
    assert not linked(api)
    assert_error(api.call("GET", "/board/raw", json={"packages": []}), *NOT_CONNECTED)


def test_missing_receiver_is_refused_before_the_handler(api):
    r = api.call("PUT", "/connection/udp", params={"board": "127.0.0.1:4660"})
    assert (r.status_code, r.text) == (400, "Failed to deserialize query string: missing field `receiver`")


# ---- serial links over pseudo-terminals, info, list, clear, disconnect -------

INVALID_TYPE = (2, 409, "invalid connection type")
CONFIG_FAILED = (3, 500, "failed to configure connection")
NOT_STARTED = (12, 412, "workers were not started")
NO_LINK = {"connected": False, "connection_type": None, "connection_info": None}


class Pty:
    """A pseudo-terminal: the server opens `name`, the test plays the board on
    the master side."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.name = os.ttyname(self.slave)

    def read_some(self, limit=10.0):
        ready, _, _ = select.select([self.master], [], [], limit)
        assert ready, "the server wrote nothing"
        return os.read(self.master, 4096)

    def write(self, data):
        os.write(self.master, data)

    def close(self):
        os.close(self.master)
        os.close(self.slave)


@pytest.fixture
def ptys():
    made = []

    def make():
        p = Pty()
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()


def serial(api, **params):
    return api.call("PUT", "/connection/serial", params=params)


def info(api):
    r = api.call("GET", "/connection/info")
    assert r.status_code == 200 and r.headers["content-type"] == "application/json", r.text
    return r.json()


def serial_info(port, baud_rate=115200, rts_cts=False):
    return {"connected": True, "connection_type": "serial",
            "connection_info": {"port": port, "baud_rate": baud_rate, "rts_cts": rts_cts}}


def check(response, expected):
    if isinstance(expected, tuple):
        assert_error(response, *expected)
    else:
        assert (response.status_code, response.text) == (200, "null")


def test_serial_route_steps(api, ptys):
    first, second = ptys(), ptys()
    OK = None
    # (query, answer, the connection information afterwards)
    cases = [
        ({}, INVALID_TYPE, NO_LINK),
        ({"baud_rate": 9600}, INVALID_TYPE, NO_LINK),
        ({"port": first.name}, OK, serial_info(first.name)),
        ({}, OK, serial_info(first.name)),
        ({"baud_rate": 9600}, OK, serial_info(first.name, 9600)),
        ({"rts_cts": 1}, OK, serial_info(first.name, 9600, True)),
        ({"rts_cts": 2}, OK, serial_info(first.name, 9600, False)),
        ({"rts_cts": 1, "timeout_ms": 4294967295}, OK, serial_info(first.name, 9600, True)),
        ({"rts_cts": 0}, OK, serial_info(first.name, 9600, False)),
        # A time-out the device could not take is refused before any step.
        ({"port": second.name, "timeout_ms": 4294967296}, INVALID, serial_info(first.name, 9600)),
        # Baud rate 0 would hang the line up: the setting fails, the rest stays.
        ({"baud_rate": 0, "rts_cts": 1}, CONFIG_FAILED, serial_info(first.name, 9600)),
        # Ports that cannot be opened leave the open link current.
        ({"port": "/nonexistent/tty"}, CONNECT_FAILED, serial_info(first.name, 9600)),
        ({"port": "/dev/null"}, CONNECT_FAILED, serial_info(first.name, 9600)),
        ({"port": first.name + "\0"}, CONNECT_FAILED, serial_info(first.name, 9600)),
        ({"port": "", "rts_cts": 1}, CONNECT_FAILED, serial_info(first.name, 9600)),
        # A connect opens at the given rate and the settings go to the new link.
        ({"port": second.name, "baud_rate": 57600, "rts_cts": 1}, OK, serial_info(second.name, 57600, True)),
        ({"port": first.name}, OK, serial_info(first.name)),
    ]
    for query, answer, after in cases:
        check(serial(api, **query), answer)
        assert info(api) == after, query


def test_serial_query_refusals(api, ptys):
    port = ptys()
    check(serial(api, port=port.name), None)
    for query, detail in [({"rts_cts": "true"}, "invalid digit found in string"),
                          ({"rts_cts": 256}, "number too large to fit in target type"),
                          ({"baud_rate": -1}, "invalid digit found in string")]:
        r = serial(api, **query)
        assert (r.status_code, r.text) == (400, "Failed to deserialize query string: " + detail)
    assert info(api) == serial_info(port.name)


def test_serial_route_leaves_other_links(api, board_factory):
    board = board_factory()
    api.connect(board)
    for query in ({}, {"baud_rate": 9600}, {"rts_cts": 1}):
        assert_error(serial(api, **query), *INVALID_TYPE)
        assert info(api)["connection_type"] == "udp"


def test_udp_info(api, board_factory):
    board = board_factory()
    assert info(api) == NO_LINK
    api.connect(board)
    got = info(api)
    assert got["connected"] is True and got["connection_type"] == "udp"
    link = got["connection_info"]
    assert list(link) == ["board_ip", "board_port", "receiver_ip", "receiver_port"]
    assert (link["board_ip"], link["board_port"], link["receiver_ip"]) == ("127.0.0.1", board.port, "127.0.0.1")
    assert 0 < link["receiver_port"] < 65536  # the port the system gave for :0
    # Readers at once all get the same answer.
    with ThreadPoolExecutor(4) as pool:
        assert list(pool.map(lambda _: info(api), range(4))) == [got] * 4


def devices(api):
    r = api.call("GET", "/connection/list")
    assert r.status_code == 200 and r.headers["content-type"] == "application/json", r.text
    assert list(r.json()) == ["devices"]
    return r.json()["devices"]


def test_device_list_ends_with_the_open_link(api, ptys, board_factory):
    port = ptys()
    listed = devices(api)  # what this machine has; a pty is never listed itself
    assert all(list(d) in (["Serial"], ["D2xx"], ["D3xx"]) for d in listed)
    assert {"Serial": {"port": port.name}} not in listed
    check(serial(api, port=port.name), None)
    assert devices(api) == listed + [{"Serial": {"port": port.name}}]
    # A UDP link adds nothing.
    api.connect(board_factory())
    assert devices(api) == listed


def command_id(written):
    assert written[0] == 0xAD, written.hex()
    return int.from_bytes(written[2:4], "big")


def answer(id_, tail=b"\x01\x02"):
    return b"\xad\x00\x00\x00" + id_.to_bytes(2, "big") + tail + bytes.fromhex(ANSWER_STOP)


def exchange(api, port, after=b""):
    """One GET /board/raw of one command, answered from the pty (followed by
    `after`); returns the command id and the HTTP answer."""
    with ThreadPoolExecutor(1) as pool:
        pending = pool.submit(api.call, "GET", "/board/raw", json={"packages": ["ad000000"]})
        id_ = command_id(port.read_some())
        port.write(answer(id_) + after)
        return id_, pending.result()


def test_clear_restarts_the_packager(api, ptys):
    port = ptys()
    check(serial(api, port=port.name), None)
    api.data_format()
    # Bytes of an unfinished package follow an answer; a clear drops them,
    # so the next answer is cut on its own.
    id_, r = exchange(api, port, after=b"\xad\x00\x00\x00\xff\xff")
    assert r.status_code == 200, r.text
    check(api.call("PUT", "/connection/clear"), None)
    id_, r = exchange(api, port)
    assert r.status_code == 200, r.text
    assert r.json()["packages"][0].startswith(answer(id_)[:8].hex())


def test_clear_steps(api, ptys, board_factory):
    port = ptys()
    assert_error(api.call("PUT", "/connection/clear"), *NOT_CONNECTED)
    check(serial(api, port=port.name), None)
    # No data format yet: the device and the answer store are cleared, the
    # package worker refuses.
    assert_error(api.call("PUT", "/connection/clear"), *NOT_STARTED)
    api.data_format()
    check(api.call("PUT", "/connection/clear"), None)
    check(api.call("PUT", "/connection/clear"), None)
    # A UDP link has no device buffers.
    api.connect(board_factory())
    check(api.call("PUT", "/connection/clear"), None)


def test_disconnect(api, ptys):
    port = ptys()
    for _ in range(2):  # no link: still a success
        check(api.call("PUT", "/connection/disconnect"), None)
    check(serial(api, port=port.name), None)
    api.data_format()
    check(api.call("PUT", "/connection/disconnect"), None)
    assert info(api) == NO_LINK
    assert_error(api.call("PUT", "/connection/clear"), *NOT_CONNECTED)
    assert_error(api.call("GET", "/board/raw", json={"packages": []}), *NOT_CONNECTED)
    check(api.call("PUT", "/connection/disconnect"), None)
    # The packager configuration stayed: answers are cut as before.
    check(serial(api, port=port.name), None)
    id_, r = exchange(api, port)
    assert r.status_code == 200 and r.json()["packages"][0].startswith(answer(id_)[:8].hex())


def test_scan_route_without_responder(api):
    # Only the query is checked here; scans with boards run in test_mdns.py.
    r = api.call("GET", "/connection/mdns-scan", params={"timeout_ms": "-1"})
    assert (r.status_code, r.text) == (400, "Failed to deserialize query string: invalid digit found in string")
