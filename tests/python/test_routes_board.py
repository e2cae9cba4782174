"""PUT/GET /board/raw and PUT /server/data-format against a real server and
the simulated board."""
import json
import os
import select
import socket
import threading
import time
import types

import pytest
import requests

from test_routes_common import ANSWER_STOP, assert_error, wait_until

NOT_CONNECTED = (4, 409, "there is no connection")
INVALID = (1, 400, "invalid arguments")
TIMEOUT = (13, 408, "timed out while waiting for a response")


def read(api, packages):
    return api.call("GET", "/board/raw", json={"packages": packages})


def read_answered(api, packages, tries=5):
    """A read of commands with ids, asked again while it times out: a board
    starved by a loaded machine may answer past the read's limit (50 ms a
    command). A late answer's id is no later command's, so it is dropped."""
    for _ in range(tries):
        r = read(api, packages)
        if r.status_code != 408:
            break
    return r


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
    r = read_answered(api, commands)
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
    r = read_answered(api, commands)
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


def test_many_reads_without_id_to_a_silent_board_end_at_one_deadline(api):
    # A board that never answers: a plain socket that counts what arrives.
    board = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    board.bind(("127.0.0.1", 0))
    board.settimeout(2)
    api.data_format()
    api.connect(types.SimpleNamespace(port=board.getsockname()[1]))
    commands = [f"01{i:02x}" for i in range(100)]
    start = time.monotonic()
    r = read(api, commands)
    took = time.monotonic() - start
    assert_error(r, *TIMEOUT)
    assert took < 5.0 + 5  # one limit of 5 s, not one per command
    # The first command waits for its answer until the deadline; past it the
    # others are not written, since a late answer could reach another read.
    assert board.recv(64) == bytes.fromhex(commands[0])
    assert api.call("PUT", "/board/raw", json={"packages": ["eeee"]}).text == "null"
    assert board.recv(64) == bytes.fromhex("eeee")
    board.close()


def concurrently(*calls):
    """Runs each call on its own thread, started together; their results."""
    barrier = threading.Barrier(len(calls))
    results = [None] * len(calls)

    def run(i, call):
        barrier.wait()
        results[i] = call()

    threads = [threading.Thread(target=run, args=(i, c)) for i, c in enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def client(api):
    session = requests.Session()
    session.trust_env = False

    def read_with(packages):
        return session.request("GET", api.base + "/board/raw", json={"packages": packages}, timeout=30)

    return read_with


def board_arrivals(board, marker, pending, limit=30):
    """The (arrival in s, command hex) the board printed up to `marker`, a
    command of its own sent after the others (board started with
    --print-commands). `pending`: bytes read past the marker, for the next
    call (read from the pipe itself: its text reader has nothing buffered
    once the board's first line is read)."""
    deadline = time.monotonic() + limit
    arrived = []
    while True:
        while b"\n" not in pending:
            ready, _, _ = select.select([board.proc.stdout], [], [], max(0, deadline - time.monotonic()))
            assert ready, "the simulated board printed no marker"
            data = os.read(board.proc.stdout.fileno(), 65536)
            assert data, "the simulated board ended"
            pending += data
        line, _, rest = pending.partition(b"\n")
        pending[:] = rest
        word, ns, command = line.decode().split()
        assert word == "command", line
        if command == marker:
            return arrived
        arrived.append((int(ns) / 1e9, command))


def test_concurrent_reads_without_id_keep_their_own_answers(api, board_factory):
    """Three clients read four id-less commands each at once, round after
    round. An id-less command holds the turn until its answer came or 50 ms
    passed since its write: an answer later than that (a loaded machine) may
    go to the command written next, and past its read's limit the read
    answers 408. The board tells when each command reached it: in a round
    whose id-less commands came less than 50 ms apart, no turn ran out, so
    each read that answered holds its own answers. In every round no answer
    is handed out twice, and each is the answer of a command the board got."""
    board = board_factory("--delay-ms", "1", "--print-commands")
    api.data_format()
    api.connect(board)
    readers = [client(api) for _ in range(3)]
    received = set()
    pending = bytearray()
    rounds = judged = 0
    while rounds < 60 or (judged < 30 and rounds < 300):
        round_ = rounds % 256
        commands = [[f"01{reader:02x}0000{round_:02x}{k:02x}" for k in range(4)] for reader in range(len(readers))]
        results = concurrently(*(lambda rd=rd, c=c: rd(c) for rd, c in zip(readers, commands)))
        # Written without the turn, with an id of its own: its answer is
        # never one a read waits for.
        marker = f"ad7f{0xff00 + round_:04x}"
        assert api.call("PUT", "/board/raw", json={"packages": [marker]}).status_code == 200
        arrived = board_arrivals(board, marker, pending)
        received.update(command for _, command in arrived)
        rounds += 1
        for reader, r in enumerate(results):
            assert r.status_code in (200, 408), (round_, reader, r.text)
        answered = [(reader, r.json()["packages"]) for reader, r in enumerate(results) if r.status_code == 200]
        handed = [p for _, packages in answered for p in packages]
        assert len(handed) == len(set(handed)), (round_, handed)
        # The board's answer to 01 rr 00 00 xx yy is AC rr 00 00 00 00 xx yy.
        assert all(p[:2] == "ac" and p[4:12] == "00000000" and "01" + p[2:4] + "0000" + p[12:-4] in received
                   for p in handed), (round_, handed)
        assert all(when > 0 for when, _ in arrived), arrived
        gaps = [b[0] - a[0] for a, b in zip(arrived, arrived[1:])]
        late = any(gap >= 0.05 for gap in gaps)
        if late or len(answered) < len(results):
            # Late answers are let in (and dropped before the next write)
            # before the next round.
            time.sleep(1)
        # An answer of an earlier round came later still.
        if late or any(p[12:14] != f"{round_:02x}" for p in handed):
            continue
        judged += 1
        for reader, packages in answered:
            got = [answer_bytes(p) for p in packages]
            want = [bytes([0xAC, reader, 0, 0, 0, 0, round_, k]) for k in range(4)]
            assert got == want, (round_, reader, arrived)
    assert judged >= 30, (judged, rounds)


def test_commands_with_ids_stay_concurrent(api, board_factory):
    board = board_factory("--delay-ms", "200")
    api.data_format()
    api.connect(board)
    # 20 answers 200 ms late fit in the 1 s time-out of 20 commands only
    # when the commands wait together, also while id-less commands of
    # another read take their turns.
    with_ids = [f"ad{i:02x}0000{i:02x}" for i in range(20)]
    idless = [f"01{i:02x}" for i in range(20)]
    ids_read, idless_read = concurrently(lambda: client(api)(with_ids), lambda: client(api)(idless))
    assert ids_read.status_code == 200, ids_read.text
    assert [answer_bytes(p)[1] for p in ids_read.json()["packages"]] == list(range(20))
    # Only five id-less answers fit in the same second, one after another.
    assert_error(idless_read, *TIMEOUT)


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
    r = read_answered(api, ["ad010000"])
    assert r.status_code == 200, r.text


class SilentBoard:
    """A board that never answers and counts the commands that reach it."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.received = []
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                self.received.append(self.sock.recv(64))
            except OSError:
                pass

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def read_body(packages):
    return json.dumps({"packages": packages}).encode()


def hang_up_http1(port, packages, clients):
    """Sends each client's read and closes its connection at once."""
    body = read_body(packages)
    for _ in range(clients):
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(b"GET /board/raw HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                      b"Content-Length: %d\r\n\r\n%s" % (len(body), body))


def reset_http2_streams(port, packages, streams):
    """Sends `streams` reads over one HTTP/2 connection and resets each right
    after its request (all within the connection's first send window)."""
    import h2.config
    import h2.connection
    import h2.errors

    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    body = read_body(packages)
    headers = [(":method", "GET"), (":scheme", "http"), (":authority", "t"), (":path", "/board/raw"),
               ("content-type", "application/json"), ("content-length", str(len(body)))]
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        conn.initiate_connection()
        sock.sendall(conn.data_to_send())
        for i in range(streams):
            stream = 2 * i + 1
            conn.send_headers(stream, headers)
            conn.send_data(stream, body, end_stream=True)
            conn.reset_stream(stream, h2.errors.ErrorCodes.CANCEL)
            sock.sendall(conn.data_to_send())
        conn.close_connection()
        sock.sendall(conn.data_to_send())


@pytest.mark.parametrize("leave", ["http1-close", "http2-reset"])
def test_reads_of_clients_that_left_give_their_turn_up(api, leave):
    # Each read of 100 id-less commands would hold the turn for its 5 s. A
    # read whose client has gone ends at once and writes nothing more, so a
    # later read gets the turn well within its own 5 s.
    board = SilentBoard()
    try:
        api.data_format()
        api.connect(board)
        port = api.server.address[1]
        left = 30 if leave == "http1-close" else 60
        leaving = hang_up_http1 if leave == "http1-close" else reset_http2_streams
        leaving(port, [f"01{i:02x}" for i in range(100)], left)
        later = [f"02{i:02x}" for i in range(100)]
        r = api.call("GET", "/board/raw", json={"packages": later}, timeout=30)
        assert_error(r, *TIMEOUT)  # the board is silent
        # Its first command went out before its limit passed: it had the turn.
        assert wait_until(lambda: bytes.fromhex(later[0]) in board.received, limit=5)
        # Of the reads that left, at most the first command of each that held
        # the turn went out.
        gone = [c for c in board.received if c.startswith(b"\x01")]
        assert len(gone) <= left
    finally:
        board.close()


def idless_answer(command):
    """The board's answer to the id-less command `01 client 00 00 read place`."""
    return "ac" + command[2:4] + "00000000" + command[8:] + ANSWER_STOP


@pytest.mark.parametrize("delay,sizes,reads", [
    (5, (1, 1), 20), (5, (3, 3, 3), 8), (30, (1, 1), 20), (30, (1, 1, 1), 12),
    (30, (1, 3), 10), (45, (1, 1), 15), (45, (1, 1, 1), 10), (45, (3, 3), 6),
])
def test_looping_idless_reads_keep_their_own_answers(api, board_factory, delay, sizes, reads):
    # Each id-less command keeps the turn until its answer came, so a board
    # that answers within 50 ms of the write is never misread, however long
    # the read waited for the turn. An answer later than that (a loaded
    # machine) fails its read and may reach the reads after it: those are
    # not judged.
    board = board_factory("--delay-ms", str(delay))
    api.data_format()
    api.connect(board)
    done = []  # (commands, response, when it had arrived)

    def loop(c, send):
        for n in range(reads):
            commands = [f"01{c:02x}0000{n:02x}{k:02x}" for k in range(sizes[c])]
            r = send(commands)
            done.append((commands, r, time.monotonic()))

    concurrently(*(lambda c=c, send=client(api): loop(c, send) for c in range(len(sizes))))
    first_failure = min((arrived for _, r, arrived in done if r.status_code == 408), default=float("inf"))
    for commands, r, arrived in done:
        assert r.status_code in (200, 408), r.text
        if r.status_code == 200 and arrived + 0.2 <= first_failure:
            assert r.json()["packages"] == [idless_answer(c) for c in commands]


def send_and_leave(port, leave, packages):
    """Sends a read and, 10 ms later, hangs up (HTTP/1) or resets its stream
    (HTTP/2); returns the socket."""
    body = read_body(packages)
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    if leave == "http1-close":
        sock.sendall(b"GET /board/raw HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                     b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        time.sleep(0.01)
        sock.close()
        return sock
    import h2.config
    import h2.connection
    import h2.errors

    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.send_headers(1, [(":method", "GET"), (":scheme", "http"), (":authority", "t"), (":path", "/board/raw"),
                          ("content-type", "application/json"), ("content-length", str(len(body)))])
    conn.send_data(1, body, end_stream=True)
    sock.sendall(conn.data_to_send())
    time.sleep(0.01)
    conn.reset_stream(1, h2.errors.ErrorCodes.CANCEL)
    sock.sendall(conn.data_to_send())
    return sock


@pytest.mark.parametrize("leave", ["http1-close", "http2-reset"])
@pytest.mark.parametrize("delay", [30, 45])
def test_an_idless_answer_is_not_passed_on_when_its_client_left(api, board_factory, leave, delay):
    # The read of the client that left ends at once, but the turn waits for
    # its answer (up to 50 ms from its write): the next read gets its own.
    # Only an answer later than that (a loaded machine) can reach the next
    # read, which then ends 50 ms or more after the read that left was sent.
    # Each round has a board of its own, so no late answer reaches the next.
    api.data_format()
    port = api.server.address[1]
    send = client(api)
    own = 0
    for n in range(15):
        board = board_factory("--delay-ms", str(delay))
        api.connect(board)
        left = f"01aa0000{n:02x}"
        sent = time.monotonic()
        sock = send_and_leave(port, leave, [left])
        command = f"01bb0000{n:02x}"
        r = send([command])
        arrived = time.monotonic()
        sock.close()
        board.close()
        if r.status_code == 408:
            continue
        assert r.status_code == 200, r.text
        (answer,) = r.json()["packages"]
        if answer == idless_answer(command):
            own += 1
        else:
            assert answer == idless_answer(left) and arrived - sent >= 0.05, (n, answer)
    assert own > 0
