"""What the route handlers log: their span with its fields, the ERROR event
with the kind's message, and nothing for requests refused before them."""
from test_routes_common import assert_error, wait_until


def logged(capfd, seen, needle):
    def look():
        seen.append(capfd.readouterr().out)
        return needle in "".join(seen)
    return wait_until(look, limit=5)


def test_failures_are_logged_in_the_handler_span(api, capfd):
    cases = [
        (("GET", "/board/raw", {"json": {"packages": ["ad010000"]}}),
         'read{payload=DataPackages { packages: ["ad010000"] }}', "error=there is no connection"),
        (("PUT", "/board/raw", {"json": {"packages": ["ad01"]}}),
         'write{state=ServerState', "error=there is no connection"),
        (("PUT", "/acq/output", {"params": {"name": "missing"}}),
         'query=OutputAcquisition { name: Some("missing") }}', "error=no acquisition with the given name"),
        (("DELETE", "/acq", {"params": {"name": ".."}}),
         'delete{state=ServerState', "error=acquisition name is invalid"),
        (("POST", "/acq", {"params": {"name": "a"}, "json": {"metadata": "["}}),
         "create:", "error=invalid arguments"),
        (("PUT", "/server/data-format", {"params": {"model": "m", "events": "zz", "answers": ""}}),
         'payload=DataFormatConfig { model: "m", events: "zz", answers: "" }}', "error=invalid arguments"),
        (("PUT", "/connection/udp", {"params": {"board": "b", "receiver": "r"}}),
         'payload=UdpConnectionAddress { board: "b", receiver: "r" }}', "error=invalid arguments"),
    ]
    for (method, path, kwargs), span, event in cases:
        seen = []
        assert api.call(method, path, **kwargs).status_code >= 400
        assert logged(capfd, seen, event), (method, path)
        line = next(l for l in "".join(seen).splitlines() if event in l)
        assert " ERROR " in line and span in line, line
        assert "Failed to write data to board" not in "".join(seen)

    # Refused by the HTTP layer: the handler never runs.
    seen = []
    assert api.call("PUT", "/board/raw", data=b'{"packages":["ee"]}').status_code == 415
    assert api.call("PUT", "/acq/output", params={"name": "x"}).status_code == 400
    assert logged(capfd, seen, 'name: Some("x")')
    assert "ee" not in "".join(seen)


def test_failed_board_write(api, board_factory, capfd):
    board = board_factory()
    api.data_format()
    api.connect(board)
    # Larger than any UDP datagram: the socket refuses to send it.
    too_big = "00" * 70_000
    r = api.call("PUT", "/board/raw", json={"packages": ["ad01", too_big, "ad03"]})
    assert_error(r, 0, 500, "unknown error occurred")
    seen = []
    assert logged(capfd, seen, "Failed to write data to board: Connection(SendFailed)")
    assert logged(capfd, seen, "error=unknown error occurred")
    lines = "".join(seen).splitlines()
    message = next(i for i, l in enumerate(lines) if "Failed to write data to board" in l)
    assert any("error=unknown error occurred" in l for l in lines[message + 1:])
    assert_error(api.call("GET", "/board/raw", json={"packages": [too_big]}), 0, 500, "unknown error occurred")
    # A failed write ends nothing: the link still carries commands.
    assert api.call("GET", "/board/raw", json={"packages": ["ad010000"]}).status_code == 200


def test_large_payloads_are_logged_cut_to_their_start(api, board_factory, capfd):
    board = board_factory()
    api.data_format()
    api.connect(board)
    capfd.readouterr()
    big = "ad" + "5a" * 900_000  # 1.8 MB of JSON: within the body limit
    # Too large for a datagram, so the write fails after "Sending command".
    r = api.call("PUT", "/board/raw", json={"packages": [big]})
    assert r.status_code == 500
    seen = []
    assert logged(capfd, seen, "error=unknown error occurred")
    out = "".join(seen)
    assert len(out) < 32_000, len(out)
    listed = len("[AD") + len(", 5A") * 900_000 + len("]")
    assert "Sending command: [AD, 5A" in out and f"... ({listed} bytes)" in out
    assert 'write{state=ServerState' in out and "... (" in out
