"""PUT /connection/udp against a real server and the simulated board."""
from test_routes_common import api, assert_error, board_factory  # noqa: F401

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
