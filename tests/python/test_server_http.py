"""The HTTP layer of a real zederid_or server on 127.0.0.1: router answers,
refusals, body limit, HTTP/1.0 keep-alive, HTTP/2 and the shutdown route."""
import os
import resource
import shutil
import socket
import subprocess
import sys
import time

import pytest
import requests

import zederid_or  # noqa: E402

LIMIT = 2_097_152
NO_PROXY = {"http": None, "https": None}


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    s = zederid_or.Server(("127.0.0.1", 0), str(tmp_path_factory.mktemp("root")))
    s.start()
    yield s
    s.stop()


def url(server, path):
    return f"http://127.0.0.1:{server.address[1]}{path}"


def call(server, method, path, **kwargs):
    with requests.Session() as session:
        session.trust_env = False
        return session.request(method, url(server, path), **kwargs)


def test_router_answers(server):
    cases = [
        ("GET", "/the/route/does/not/matter", 404, None),
        ("GET", "/server/shutdown/", 404, None),
        ("GET", "/acq/show_all", 404, None),
        ("GET", "/acq/misc_data", 404, None),
        ("GET", "/server/shutdown", 405, "PUT"),
        ("DELETE", "/server/shutdown", 405, "PUT"),
    ]
    for method, path, status, allow in cases:
        r = call(server, method, path)
        assert r.status_code == status, (method, path)
        assert r.content == b"", (method, path)
        if allow is not None:
            assert r.headers["allow"] == allow


def test_head_on_get_route(server):
    get = call(server, "GET", "/acq/output")
    head = call(server, "HEAD", "/acq/output")
    assert head.status_code == get.status_code == 200
    assert head.content == b""
    assert head.headers["content-length"] == str(len(get.content))
    assert call(server, "DELETE", "/acq/output").headers["allow"] == "GET,HEAD,PUT"


def test_query_refusals(server):
    prefix = "Failed to deserialize query string: "
    cases = [
        ("", "missing field `name`"),
        ("?name=a&name=b", "duplicate field `name`"),
        ("?Name=a", "missing field `name`"),
    ]
    for query, detail in cases:
        r = call(server, "POST", "/acq" + query, json={"metadata": ""})
        assert r.status_code == 400
        assert r.text == prefix + detail
        assert r.headers["content-type"] == "text/plain; charset=utf-8"


def test_json_refusals_and_body_limit(server):
    json_type = {"content-type": "application/json"}
    r = call(server, "PUT", "/board/raw", data=b'{"packages":[]}')
    assert (r.status_code, r.text) == (415, "Expected request with `Content-Type: application/json`")
    r = call(server, "PUT", "/board/raw", data=b"{", headers=json_type)
    assert r.status_code == 400
    assert r.text.startswith("Failed to parse the request body as JSON: ")
    r = call(server, "PUT", "/board/raw", data=b'{"packages":"ad"}', headers=json_type)
    assert r.status_code == 422
    assert r.text.startswith("Failed to deserialize the JSON body into the target type: ")
    r = call(server, "PUT", "/board/raw", data=b"x" * (LIMIT + 1), headers=json_type)
    assert (r.status_code, r.text) == (413, "Failed to buffer the request body: length limit exceeded")
    # Exactly at the limit the body is read (and then judged as JSON).
    r = call(server, "PUT", "/board/raw", data=b"x" * LIMIT, headers=json_type)
    assert r.status_code == 400


def test_route_without_body_is_not_refused_for_body_size(server):
    r = call(server, "PUT", "/acq/output", data=b"x" * (LIMIT + 1))
    assert (r.status_code, r.text) == (200, "null")


def read_response(sock):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        assert chunk, "connection closed"
        head += chunk
    header, body = head.split(b"\r\n\r\n", 1)
    length = 0
    for line in header.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        body += sock.recv(4096)
    return header.decode(), body


def test_http10_keep_alive(server):
    with socket.create_connection(("127.0.0.1", server.address[1]), timeout=5) as sock:
        for _ in range(2):
            sock.sendall(b"GET /nowhere HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            header, body = read_response(sock)
            assert header.startswith("HTTP/1.0 404")
            assert "keep-alive" in header.lower()
        sock.sendall(b"GET /nowhere HTTP/1.0\r\n\r\n")
        header, _ = read_response(sock)
        assert header.startswith("HTTP/1.0 404")
        assert sock.recv(1) == b""  # closed after the answer


def test_absolute_form_target(server):
    # Proxies send the whole URL as the target; the path alone is routed.
    port = server.address[1]
    cases = [
        (f"http://127.0.0.1:{port}/server/shutdown", "405"),
        (f"HTTP://127.0.0.1:{port}/the/route/does/not/matter?x=1", "404"),
    ]
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        for target, status in cases:
            sock.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            header, _ = read_response(sock)
            assert header.startswith(f"HTTP/1.1 {status}"), target
            if status == "405":
                assert "\r\nallow: PUT" in header


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")
def test_http2_prior_knowledge(server):
    out = subprocess.run(
        ["curl", "-sS", "--noproxy", "*", "--http2-prior-knowledge", "-o", "/dev/null", "-D", "-",
         "-w", "%{http_version} %{http_code}\n", "-X", "GET", url(server, "/server/shutdown")],
        capture_output=True, text=True, timeout=20)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip().endswith("2 405")
    assert "allow: PUT" in out.stdout


def test_http2_streams_on_one_connection(server):
    h2_connection = pytest.importorskip("h2.connection")
    h2_config = pytest.importorskip("h2.config")
    h2_events = pytest.importorskip("h2.events")
    conn = h2_connection.H2Connection(h2_config.H2Configuration(client_side=True))
    with socket.create_connection(("127.0.0.1", server.address[1]), timeout=5) as sock:
        conn.initiate_connection()
        # Two requests in flight at once, then a third after they are answered.
        for stream_id, method, path in [(1, "GET", "/nowhere"), (3, "GET", "/server/shutdown"),
                                        (5, "HEAD", "/server/shutdown")]:
            conn.send_headers(stream_id, [(":method", method), (":path", path), (":scheme", "http"),
                                          (":authority", "local")], end_stream=True)
            if stream_id == 1:
                continue
            sock.sendall(conn.data_to_send())
            statuses = {}
            ended = set()
            wanted = {1, 3} if stream_id == 3 else {5}
            while not wanted <= ended:
                data = sock.recv(65535)
                assert data, "connection closed"
                for event in conn.receive_data(data):
                    if isinstance(event, h2_events.ResponseReceived):
                        statuses[event.stream_id] = dict(event.headers)
                    if isinstance(event, h2_events.StreamEnded):
                        ended.add(event.stream_id)
                sock.sendall(conn.data_to_send())
            for sid in wanted:
                expected = b"404" if sid == 1 else b"405"
                assert statuses[sid][b":status"] == expected


def test_shutdown_stops_workers_and_keeps_serving(tmp_path):
    s = zederid_or.Server(("127.0.0.1", 0), str(tmp_path))
    s.start()
    try:
        r = call(s, "PUT", "/server/shutdown?ignored=1", data=b"x" * (LIMIT + 1))  # never read
        assert (r.status_code, r.content) == (200, b"")
        assert "content-type" not in r.headers
        assert call(s, "GET", "/the/route/does/not/matter").status_code == 404
        if call(s, "GET", "/connection/info").status_code == 404:
            return  # no route that needs a worker in this build
        started = time.monotonic()
        r = call(s, "GET", "/connection/info")
        assert r.status_code == 408
        assert r.json() == {"error_id": 13, "message": "timed out while waiting for a response"}
        assert time.monotonic() - started >= 4
        assert s.is_running()
    finally:
        s.stop()


def h2_request(port, headers, body):
    """One HTTP/2 request with `body` sent as flow control allows; returns
    (status, response body)."""
    h2_connection = pytest.importorskip("h2.connection")
    h2_config = pytest.importorskip("h2.config")
    h2_events = pytest.importorskip("h2.events")
    conn = h2_connection.H2Connection(h2_config.H2Configuration(client_side=True))
    status, data, ended = None, b"", False
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:

        def pump():
            nonlocal status, data, ended
            chunk = sock.recv(65535)
            assert chunk, "connection closed"
            for event in conn.receive_data(chunk):
                if isinstance(event, h2_events.ResponseReceived):
                    status = dict(event.headers)[b":status"].decode()
                if isinstance(event, h2_events.DataReceived):
                    data += event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                if isinstance(event, h2_events.StreamEnded):
                    ended = True
            sock.sendall(conn.data_to_send())

        conn.initiate_connection()
        conn.send_headers(1, headers)
        sock.sendall(conn.data_to_send())
        sent = 0
        while sent < len(body) and not ended:
            window = min(conn.local_flow_control_window(1), conn.max_outbound_frame_size, len(body) - sent)
            if window <= 0:
                pump()
                continue
            conn.send_data(1, body[sent:sent + window])
            sent += window
            sock.sendall(conn.data_to_send())
        if not ended:
            conn.end_stream(1)
            sock.sendall(conn.data_to_send())
        while not ended:
            pump()
    return status, data


def test_http2_bodies_and_pseudo_header_order(tmp_path):
    """The body limit of a route comes from its method and path together,
    whichever pseudo-header comes first; only a body reader refuses a body
    past the limit."""
    pytest.importorskip("h2.connection")
    s = zederid_or.Server(("127.0.0.1", 0), str(tmp_path))
    s.start()
    try:
        port = s.address[1]
        json_type = [("content-type", "application/json")]
        cases = [
            ("/acq/output", "PUT", [], b"x" * (LIMIT + 1), "200", b"null"),
            ("/board/raw", "PUT", json_type, b"x" * (LIMIT + 1), "413",
             b"Failed to buffer the request body: length limit exceeded"),
            ("/board/raw", "PUT", [], b"x" * (LIMIT + 1), "415",
             b"Expected request with `Content-Type: application/json`"),
        ]
        for path, method, extra, body, status, answer in cases:
            headers = [(":path", path), (":method", method), (":scheme", "http"), (":authority", "local")]
            assert h2_request(port, headers + extra, body) == (status, answer), path
    finally:
        s.stop()


def test_slow_uploads_keep_no_room_from_small_ones(tmp_path):
    """Three uploads that announce 256 MiB and send a byte, over HTTP/1 and
    over HTTP/2, keep no room from a 10-byte upload; falling behind the
    pace a body must keep past its first 20 s, they are answered 400 and
    cut off (HTTP/1: the connection, HTTP/2: the stream)."""
    h2_connection = pytest.importorskip("h2.connection")
    h2_config = pytest.importorskip("h2.config")
    h2_events = pytest.importorskip("h2.events")
    root = tmp_path / "root"
    (root / "a").mkdir(parents=True)
    (root / "a" / "metadata.yml").write_text("params:\n  model: x\nregisters: {}\n")
    s = zederid_or.Server(("127.0.0.1", 0), str(root))
    s.start()
    holders = []
    try:
        port = s.address[1]
        target = "/acq/misc-data?acquisition=a&type=readout_metadata"
        for _ in range(3):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            sock.sendall(f"PUT {target} HTTP/1.1\r\nHost: t\r\nContent-Length: {256 << 20}\r\n\r\nx".encode())
            holders.append(sock)
        conn = h2_connection.H2Connection(h2_config.H2Configuration(client_side=True))
        h2_sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        holders.append(h2_sock)
        conn.initiate_connection()
        streams = [1, 3, 5]
        for stream_id in streams:
            conn.send_headers(stream_id, [(":method", "PUT"), (":path", target), (":scheme", "http"),
                                          (":authority", "t"), ("content-length", str(256 << 20))])
            conn.send_data(stream_id, b"x")
        h2_sock.sendall(conn.data_to_send())

        started = time.monotonic()
        r = call(s, "PUT", "/acq/misc-data?acquisition=a&type=timing_calibration", data=b"0123456789",
                 timeout=10)
        took = time.monotonic() - started
        assert (r.status_code, r.text) == (200, "null")
        assert took < 4.5  # one that found no room would wait its 5 s for it
        assert (root / "a" / "timing_calibration").read_bytes() == b"0123456789"

        cut = b"Failed to buffer the request body: it arrived too slowly"
        for sock in holders:
            sock.settimeout(60)
        for sock in holders[:3]:
            answer = b""
            while chunk := sock.recv(4096):
                answer += chunk
            assert answer.startswith(b"HTTP/1.1 400 ") and answer.endswith(cut), answer
        statuses, bodies, reset = {}, {}, {}
        while len(reset) < len(streams):
            data = h2_sock.recv(65535)
            assert data, "connection closed"
            for event in conn.receive_data(data):
                if isinstance(event, h2_events.ResponseReceived):
                    statuses[event.stream_id] = dict(event.headers)[b":status"]
                elif isinstance(event, h2_events.DataReceived):
                    bodies[event.stream_id] = bodies.get(event.stream_id, b"") + event.data
                elif isinstance(event, h2_events.StreamReset):
                    reset[event.stream_id] = event.error_code
            h2_sock.sendall(conn.data_to_send())
        assert statuses == {stream_id: b"400" for stream_id in streams}
        assert bodies == {stream_id: cut for stream_id in streams}
        assert reset == {stream_id: 0 for stream_id in streams}  # NO_ERROR: the rest of the body is declined
    finally:
        for sock in holders:
            sock.close()
        s.stop()


# Opens the given number of connections to the port and says "ready"; once
# told to go, asks the routes as a new client (each answer due well within
# the time limits that would free descriptors of idle connections) and
# prints what they answered.
IDLE_HOLDER = """
import hashlib, json, socket, sys
import requests
port, count = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(count):
    try:
        held.append(socket.create_connection(("127.0.0.1", port), timeout=10))
    except OSError:
        pass
print("ready", len(held), flush=True)
sys.stdin.readline()
answers = []
with requests.Session() as session:
    session.trust_env = False
    for path, params in [("/acq/list", {}), ("/acq/show", {"name": "a3", "len": 1}),
                         ("/acq/event", {"acquisition": "a4", "index": 3}),
                         ("/acq/misc-data", {"acquisition": "a0", "type": "readout_metadata"})]:
        try:
            r = session.get(f"http://127.0.0.1:{port}{path}", params=params, timeout=10)
            raw = r.headers.get("content-type") == "application/octet-stream"
            answers.append([r.status_code, hashlib.sha256(r.content).hexdigest() if raw else r.text])
        except requests.RequestException as e:
            answers.append([0, type(e).__name__])
print(json.dumps(answers), flush=True)
"""


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_idle_connections_leave_descriptors_for_the_store(tmp_path):
    """About 1,000 idle connections to a server at 1,024 descriptors: a new
    client's list, show, event and 1 MiB GET still answer right."""
    import hashlib
    import json

    import acqgen

    root = tmp_path / "root"
    params = acqgen.make_params("brisel_brisa", 8, 64, 4)
    events = [bytes([i]) * 1000 for i in range(5)]
    for n in range(10):
        acqgen.write_acquisition(root / f"a{n}", params, events, chunk_sizes=[2, 3])
    calibration = os.urandom(1 << 20)
    acqgen.write_calibration(root / "a0", "readout_metadata", raw=calibration)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))
    s = zederid_or.Server(("127.0.0.1", 0), str(root))
    holder = None
    try:
        s.start()
        # All but a few of the server's descriptors.
        count = 1024 - open_descriptors() - 3
        holder = subprocess.Popen(
            [sys.executable, "-c", IDLE_HOLDER, str(s.address[1]), str(count)], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard)))
        assert holder.stdout.readline().split() == ["ready", str(count)]
        # The server has taken connections up to its cap (or, without one,
        # up to its limit).
        deadline = time.monotonic() + 30
        while open_descriptors() < 512 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert open_descriptors() >= 512
        holder.stdin.write("go\n")
        holder.stdin.flush()
        answers = json.loads(holder.stdout.readline())
        assert answers[0][0] == 200, answers[0]
        assert sorted(json.loads(answers[0][1])["acquisitions"]) == [f"a{n}" for n in range(10)]
        assert (answers[1][0], json.loads(answers[1][1])["len"]) == (200, 5), answers[1]
        assert answers[2] == [200, hashlib.sha256(events[3]).hexdigest()]
        assert answers[3] == [200, hashlib.sha256(calibration).hexdigest()]
    finally:
        if holder:
            holder.stdin.close()
            holder.wait(timeout=30)
        s.stop()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


# In a fresh process (nothing of the runtime set up beforehand): holds all
# but one of its descriptors when a client comes, then frees them.
AT_THE_LIMIT = """
import os, resource, socket, sys, time
import zederid_or
s = zederid_or.Server(("127.0.0.1", 0), sys.argv[1])
s.start()
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (len(os.listdir("/proc/self/fd")) + 64, hard))
def fill():
    held = []
    try:
        while True:
            held.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        return held
for attempt in range(2):
    # The client's socket first: the one descriptor left is the accepted one.
    sock = socket.socket()
    sock.settimeout(10)
    held = fill()
    os.close(held.pop())
    sock.connect(("127.0.0.1", s.address[1]))
    # The request goes once the server has taken that last descriptor (or
    # after 10 s): the handler needs descriptors of its own, freed first.
    for _ in range(1000):
        try:
            os.close(os.open("/dev/null", os.O_RDONLY))
        except OSError:
            break
        time.sleep(0.01)
    for fd in held:
        os.close(fd)
    with sock:
        sock.sendall(b"GET /acq/list HTTP/1.1\\r\\nHost: t\\r\\n\\r\\n")
        print(sock.recv(4096).split(b"\\r\\n")[0].decode(), flush=True)
s.stop()
"""


def test_a_connection_accepted_at_the_descriptor_limit_does_not_end_the_process(tmp_path):
    """A client that comes while the process holds all but two descriptors
    is answered once they are free, and the process goes on."""
    child = subprocess.run([sys.executable, "-c", AT_THE_LIMIT, str(tmp_path)], capture_output=True, text=True, timeout=60,
                           env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    statuses = [line for line in child.stdout.splitlines() if line.startswith("HTTP/")]
    assert (child.returncode, statuses) == (0, ["HTTP/1.1 200 OK"] * 2), child.stderr[-2000:]
