"""PUT/GET /board/raw and PUT /server/data-format against a real server and
the simulated board."""
import pytest

from test_routes_common import ANSWER_STOP, api, assert_error, board_factory  # noqa: F401

NOT_CONNECTED = (4, 409, "there is no connection")
INVALID = (1, 400, "invalid arguments")
TIMEOUT = (13, 408, "timed out while waiting for a response")


def read(api, packages):
    return api.call("GET", "/board/raw", json={"packages": packages})


def answer_bytes(hex_text):
    data = bytes.fromhex(hex_text)
    assert data.endswith(bytes.fromhex(ANSWER_STOP))
    return data[: -len(bytes.fromhex(ANSWER_STOP))]


def test_without_connection(api):
    cases = [
        ("PUT", [], 200, "null"),
        ("PUT", ["ad010000"], *NOT_CONNECTED),
        ("GET", [], *NOT_CONNECTED),
        ("GET", ["ad010000"], *NOT_CONNECTED),
        # Bad hex is refused before any worker is asked.
        ("PUT", ["abc"], *INVALID),
        ("PUT", ["ad01", "0xad"], *INVALID),
        ("GET", ["zz"], *INVALID),
        ("GET", ["ad 01"], *INVALID),
    ]
    for method, packages, *expected in cases:
        r = api.call(method, "/board/raw", json={"packages": packages})
        if len(expected) == 2:
            assert (r.status_code, r.text) == tuple(expected), (method, packages)
        else:
            assert_error(r, *expected)


def test_body_refusals(api):
    cases = [
        ({"data": b'{"packages":[]}'}, 415, "Expected request with `Content-Type: application/json`"),
        ({"data": b"{", "headers": {"content-type": "application/json"}}, 400,
         "Failed to parse the request body as JSON: "),
        ({"json": {"package": []}}, 422, "Failed to deserialize the JSON body into the target type: "),
        ({"json": {"packages": "ad01"}}, 422, "Failed to deserialize the JSON body into the target type: "),
    ]
    for method in ("GET", "PUT"):
        for kwargs, status, prefix in cases:
            r = api.call(method, "/board/raw", **kwargs)
            assert r.status_code == status, (method, kwargs)
            assert r.text.startswith(prefix)
            assert r.headers["content-type"] == "text/plain; charset=utf-8"


def test_read_answers_in_command_order_with_ids(api, board_factory):
    board = board_factory()
    api.data_format()
    api.connect(board)
    commands = ["AD010000", "ad02ffff11", "AD03000022", "ad04000033"]
    r = read(api, commands)
    assert r.status_code == 200
    assert r.headers["content-type"] == "application/json"
    packages = r.json()["packages"]
    assert r.text == '{"packages":[' + ",".join(f'"{p}"' for p in packages) + "]}"
    assert len(packages) == len(commands)
    ids = []
    for command, answer_hex in zip(commands, packages):
        assert answer_hex == answer_hex.lower()
        command_bytes = bytes.fromhex(command)
        answer = answer_bytes(answer_hex)
        # The board echoes byte 1 and the payload after byte 3: the answer
        # belongs to this command.
        assert answer[0] == 0xAD and answer[1] == command_bytes[1]
        assert answer[6:] == command_bytes[4:]
        ids.append(int.from_bytes(answer[4:6], "big"))
    # A fresh id per command, whatever the client put in bytes 2-3.
    assert 0 not in ids and len(set(ids)) == len(ids)

    assert (read(api, []).status_code, read(api, []).text) == (200, '{"packages":[]}')
    assert (api.call("PUT", "/board/raw", json={"packages": ["ad090000"]}).text) == "null"


def test_read_in_order_when_the_board_answers_out_of_order(api, board_factory):
    board = board_factory("--reorder", "3")
    api.data_format()
    api.connect(board)
    commands = [f"ad{i:02x}0000{i:02x}" for i in range(1, 4)]
    r = read(api, commands)
    assert r.status_code == 200, r.text
    assert [answer_bytes(p)[1] for p in r.json()["packages"]] == [1, 2, 3]


def test_command_without_id_takes_the_answer_without_id(api, board_factory):
    board = board_factory()
    api.data_format()
    api.connect(board)
    # Too short for an id, or not led by 0xAD: sent as given, answered by 0xAC.
    for command in ["ad01", "ac05000077"]:
        r = read(api, [command])
        assert r.status_code == 200, (command, r.text)
        (answer,) = r.json()["packages"]
        assert answer_bytes(answer)[:2] == bytes([0xAC, bytes.fromhex(command)[1]])


def test_answer_that_never_comes_is_a_timeout(api, board_factory):
    board = board_factory("--drop-every", "1")
    api.data_format()
    api.connect(board)
    assert_error(read(api, ["ad010000"]), *TIMEOUT)
    assert_error(read(api, ["ad010000", "ad020000"]), *TIMEOUT)


def test_data_format(api, board_factory):
    ok = [
        {"model": "x", "events": "", "answers": "aa"},
        {"model": "", "events": "ABcd", "answers": "fcfd"},
        {"model": "x", "events": "fafb", "answers": "fcfd", "extra": "1"},
    ]
    for params in ok:
        r = api.call("PUT", "/server/data-format", params=params)
        assert (r.status_code, r.text, r.headers["content-type"]) == (200, "null", "application/json"), params
    bad = [
        {"model": "x", "events": "abc", "answers": "aa"},
        {"model": "x", "events": "0x0d", "answers": "aa"},
        {"model": "x", "events": "zz", "answers": "aa"},
        {"model": "x", "events": "fafb", "answers": "f"},
        {"model": "x", "events": "fafb", "answers": "fc fd"},
    ]
    for params in bad:
        assert_error(api.call("PUT", "/server/data-format", params=params), *INVALID)
    refused = [
        ("model=x&events=aa", "missing field `answers`"),
        ("model=x&model=y&events=aa&answers=bb", "duplicate field `model`"),
    ]
    for query, detail in refused:
        r = api.call("PUT", "/server/data-format?" + query)
        assert (r.status_code, r.text) == (400, "Failed to deserialize query string: " + detail)

    # A refused configuration leaves the packager as it was: answers are
    # still cut at the last good stop word.
    board = board_factory()
    api.connect(board)
    assert_error(api.call("PUT", "/server/data-format",
                          params={"model": "x", "events": "fafb", "answers": "zz"}), *INVALID)
    r = read(api, ["ad010000"])
    assert r.status_code == 200, r.text
