"""GET /acq/event, GET and PUT /acq/misc-data and PUT /acq/move against a
real server."""
import concurrent.futures
import hashlib
import os
import pathlib
import random
import shutil
import socket
import struct
import subprocess
import sys
import threading

import pytest
import requests
import zederid_or

from test_routes_acq_details import write_chunk
from test_routes_common import METADATA, SimBoard, assert_error, wait_until

INVALID = (1, 400, "invalid arguments")
BAD_NAME = (8, 400, "acquisition name is invalid")
NO_SUCH = (9, 400, "no acquisition with the given name")
OUT_OF_BOUNDS = (10, 400, "event index out of bounds")
UNKNOWN = (0, 500, "unknown error occurred")
BAD_NAMES = ["", ".", "..", "a/b", "/abs", "a\\b", "C:", "c:run", "a\x00b", "a\nb"]
KINDS = ["readout_metadata", "pedestals_calibration", "timing_calibration", "adc2mv_calibration"]
MIB = 1 << 20


@pytest.fixture
def links(api, tmp_path):
    """A link leading out of the root to an acquisition, and one to a sibling."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "metadata.yml").write_text(METADATA)
    write_chunk(outside, 0, [b"secret"])
    (outside / "readout_metadata").write_bytes(b"secret")
    os.symlink(outside, api.root / "leads_out")
    api.create("run")
    os.symlink(api.root / "run", api.root / "sibling_link")
    return ["leads_out", "sibling_link"]


def event(api, name, index):
    return api.call("GET", "/acq/event", params={"acquisition": name, "index": index})


def get_misc(api, name, kind):
    return api.call("GET", "/acq/misc-data", params={"acquisition": name, "type": kind})


def put_misc(api, name, kind, body):
    return api.call("PUT", "/acq/misc-data", params={"acquisition": name, "type": kind}, data=body)


def move(api, source, dest):
    return api.call("PUT", "/acq/move", params={"source_name": source, "dest_name": dest})


def test_event(api, links):
    events = [b"first", b"", bytes(range(256)), b"x" * 100000]
    write_chunk(api.root / "run", 0, events[:2])
    write_chunk(api.root / "run", 1, events[2:])
    (api.root / "plain_dir").mkdir()
    cases = [
        ("run", 0, events[0]), ("run", "+3", events[3]), ("run", 1, events[1]), ("run", 2, events[2]),
        ("run", 4, OUT_OF_BOUNDS), ("run", 2**64 - 1, OUT_OF_BOUNDS),
        ("missing", 0, NO_SUCH), ("plain_dir", 0, NO_SUCH),
        *[(name, 0, NO_SUCH) for name in BAD_NAMES],
        # Read through a link, wherever it leads.
        ("leads_out", 0, b"secret"), ("sibling_link", 3, events[3]), ("leads_out", 1, OUT_OF_BOUNDS),
    ]
    for name, index, expected in cases:
        r = event(api, name, index)
        if isinstance(expected, bytes):
            assert (r.status_code, r.headers["content-type"], r.content) == \
                (200, "application/octet-stream", expected), (name, index)
        else:
            assert_error(r, *expected)
    for index in ["-1", "", "x", "1.5", str(2**64)]:
        r = event(api, "run", index)
        assert r.status_code == 400 and r.text.startswith("Failed to deserialize query string: "), index
    r = api.call("GET", "/acq/event", params={"acquisition": "run"})
    assert (r.status_code, r.text) == (400, "Failed to deserialize query string: missing field `index`")


def test_event_of_an_unreadable_chunk(api):
    api.create("run")
    write_chunk(api.root / "run", 0, [b"a"])
    # An index entry pointing past the data file.
    with open(api.root / "run" / "0.idx", "ab") as f:
        f.write(struct.pack("<II", 10**6, 10))
    assert event(api, "run", 0).content == b"a"
    assert_error(event(api, "run", 1), *OUT_OF_BOUNDS)
    (api.root / "empty").mkdir()
    (api.root / "empty" / "metadata.yml").write_text(METADATA)
    assert_error(event(api, "empty", 0), *OUT_OF_BOUNDS)


def test_misc_data(api, links):
    (api.root / "plain_dir").mkdir()
    cases = [
        # (acquisition, type, GET answer before any PUT, PUT answer)
        *[("run", kind, INVALID, None) for kind in KINDS],
        *[("run", kind, INVALID, INVALID)
          for kind in ["Readout_metadata", "readout", "readout_metadata ", "", "metadata.yml", "0.bin"]],
        # An unknown type wins over a missing acquisition.
        ("missing", "nope", INVALID, INVALID),
        ("missing", "readout_metadata", NO_SUCH, NO_SUCH),
        ("plain_dir", "readout_metadata", NO_SUCH, NO_SUCH),
        *[(name, "readout_metadata", NO_SUCH, NO_SUCH) for name in BAD_NAMES],
        # Read through a link, never written through one.
        ("leads_out", "readout_metadata", b"secret", NO_SUCH),
        ("sibling_link", "pedestals_calibration", INVALID, NO_SUCH),
    ]
    for name, kind, get_answer, put_answer in cases:
        r = get_misc(api, name, kind)
        if isinstance(get_answer, bytes):
            assert (r.status_code, r.content) == (200, get_answer), name
        else:
            assert_error(r, *get_answer)
        if put_answer is not None:
            assert_error(put_misc(api, name, kind, b"data"), *put_answer)
    assert (api.root.parent / "outside" / "readout_metadata").read_bytes() == b"secret"
    assert not (api.root / "run" / "pedestals_calibration").exists()
    assert not (api.root / "plain_dir" / "readout_metadata").exists()
    r = api.call("GET", "/acq/misc-data", params={"acquisition": "run"})
    assert (r.status_code, r.text) == (400, "Failed to deserialize query string: missing field `type`")


# Explicit ids: pytest would otherwise escape the 3 MB body into the test name.
@pytest.mark.parametrize("body", [b"", b"\x00\xff" * 7, os.urandom(3_000_000)],
                         ids=["empty", "binary", "3 MB"])
def test_misc_data_round_trips(api, body):
    api.create("run")
    for kind in KINDS:
        r = put_misc(api, "run", kind, body)
        assert (r.status_code, r.text, r.headers["content-type"]) == (200, "null", "application/json")
        r = get_misc(api, "run", kind)
        assert (r.status_code, r.headers["content-type"]) == (200, "application/octet-stream")
        assert r.content == body
    # A shorter second body replaces the whole file.
    assert put_misc(api, "run", "readout_metadata", b"ab").status_code == 200
    assert get_misc(api, "run", "readout_metadata").content == b"ab"
    assert sorted(os.listdir(api.root / "run")) == sorted(["metadata.yml", *KINDS])


def test_misc_data_unreadable_file(api):
    api.create("run")
    (api.root / "run" / "timing_calibration").mkdir()
    assert_error(get_misc(api, "run", "timing_calibration"), *UNKNOWN)
    assert_error(put_misc(api, "run", "timing_calibration", b"x"), *UNKNOWN)


def raw_put(api, length, send):
    """A PUT announcing `length` body bytes, of which `send` are sent; the
    answer's status line, or None when the server closed first."""
    host, port = "127.0.0.1", api.server.address[1]
    with socket.create_connection((host, port), timeout=30) as s:
        s.sendall((f"PUT /acq/misc-data?acquisition=run&type=pedestals_calibration HTTP/1.1\r\n"
                   f"Host: {host}\r\nContent-Length: {length}\r\n\r\n").encode() + b"p" * send)
        if send < length:
            s.shutdown(socket.SHUT_WR)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data.split(b"\r\n", 1)[0] if data else None


def test_misc_data_size_limit_and_broken_uploads(api):
    api.create("run")
    old = b"old calibration"
    assert put_misc(api, "run", "pedestals_calibration", old).status_code == 200
    # Refused from the announced length, before any byte of the body.
    assert raw_put(api, 256 * MIB + 1, 0) == b"HTTP/1.1 413 Payload Too Large"
    # A client that stops midway: nothing reaches the file.
    assert raw_put(api, 5 * MIB, 2 * MIB) in (None, b"HTTP/1.1 400 Bad Request")
    assert get_misc(api, "run", "pedestals_calibration").content == old
    assert sorted(os.listdir(api.root / "run")) == ["metadata.yml", "pedestals_calibration"]


def test_misc_data_at_the_size_limit(api):
    api.create("run")
    body = b"\x5a" * (256 * MIB)
    r = put_misc(api, "run", "adc2mv_calibration", body)
    assert (r.status_code, r.text) == (200, "null")
    assert os.path.getsize(api.root / "run" / "adc2mv_calibration") == 256 * MIB


def test_move(api, links):
    write_chunk(api.root / "run", 0, [b"ev0", b"ev1"])
    api.create("other")
    (api.root / "empty_dir").mkdir()
    (api.root / "full_dir").mkdir()
    (api.root / "full_dir" / "f").write_text("x")
    (api.root / "file").write_text("x")
    (api.root / "plain_dir").mkdir()
    before = sorted(os.listdir(api.root))
    cases = [
        # A missing source wins over a bad destination.
        *[(name, "new", BAD_NAME) for name in ["missing", "plain_dir", "file", *links, *BAD_NAMES]],
        ("missing", "..", BAD_NAME),
        *[("run", name, INVALID) for name in BAD_NAMES],
        # Never onto anything that exists, nor onto itself.
        *[("run", name, INVALID) for name in ["other", "empty_dir", "full_dir", "file", "run", *links]],
    ]
    for source, dest, expected in cases:
        assert_error(move(api, source, dest), *expected)
    assert sorted(os.listdir(api.root)) == before
    assert sorted(os.listdir(api.root / "full_dir")) == ["f"]

    r = move(api, "run", "renamed")
    assert (r.status_code, r.text) == (200, "null")
    assert event(api, "renamed", 1).content == b"ev1"
    assert_error(event(api, "run", 0), *NO_SUCH)
    r = api.call("PUT", "/acq/move", params={"source_name": "renamed"})
    assert (r.status_code, r.text) == (400, "Failed to deserialize query string: missing field `dest_name`")


def test_move_the_output_is_refused(api):
    api.create("run")
    api.create("idle")
    assert api.call("PUT", "/acq/output", params={"name": "run"}).status_code == 200
    assert_error(move(api, "run", "elsewhere"), *INVALID)
    assert (api.root / "run").is_dir() and not (api.root / "elsewhere").exists()
    assert move(api, "idle", "idle2").status_code == 200
    assert api.call("PUT", "/acq/output").status_code == 200
    assert move(api, "run", "elsewhere").status_code == 200


EVENT_SIZE = 200


def test_events_read_while_recording(api):
    """Every event below the reported length is whole, while the writer runs."""
    from test_main_road import make_event, start_stream
    from test_routes_common import EVENT_STOP
    count = 3000
    # The board streams until the test is over, so every poll below reads
    # while the writer runs, however slow the machine.
    board = SimBoard("--events", "1000000000", "--rate", "20000", "--event-size", str(EVENT_SIZE))
    try:
        api.connect(board)
        api.data_format()
        api.create("run")
        assert api.call("PUT", "/acq/output", params={"name": "run"}).status_code == 200
        start_stream(api)
        checked = 0
        seen = 0

        def poll():
            nonlocal checked, seen
            length = api.call("GET", "/acq/show", params={"name": "run", "len": 1}).json()["len"]
            assert length >= seen
            for index in sorted({0, length // 2, length - 1, seen} & set(range(length))):
                r = event(api, "run", index)
                assert r.status_code == 200, (index, length, r.text)
                assert r.content == make_event(index, EVENT_SIZE) + bytes.fromhex(EVENT_STOP), index
                checked += 1
            seen = length
            return length >= count and checked > 10

        assert wait_until(poll, limit=60, step=0.005)
        assert api.call("PUT", "/acq/output").status_code == 200
    finally:
        board.close()


# ---- large bodies: streamed, held to a memory budget ----------------------

# Under the sanitizer memory figures mean nothing and a slow build copies
# slowly: the bodies are smaller there and only their bytes are checked.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
BIG = (32 if SANITIZED else 256) * MIB

SERVING_CHILD = """
import sys
sys.path.insert(0, {modules!r})
import zederid_or
server = zederid_or.Server(("127.0.0.1", 0), {root!r})
server.start()
print("PORT", server.address[1], flush=True)
sys.stdin.read()
server.stop()
"""


def pattern(seed, size):
    """`size` bytes in 1 MiB blocks, each numbered, so a block sent twice, lost
    or out of place changes the hash."""
    base = random.Random(seed).randbytes(MIB)
    for i in range(size // MIB):
        yield struct.pack("<QQ", seed, i) + base[16:]


class PatternBody:
    """An upload body generated as it is sent, with a known length, so the
    client holds one block of it."""

    def __init__(self, seed, size):
        self.seed, self.size = seed, size

    def __len__(self):
        return self.size

    def __iter__(self):
        return pattern(self.seed, self.size)


def digest(blocks):
    h = hashlib.sha256()
    for block in blocks:
        h.update(block)
    return h.hexdigest()


def write_pattern(path, seed, head=b""):
    with open(path, "wb") as f:
        f.write(head)
        for block in pattern(seed, BIG):
            f.write(block)


class ServingChild:
    """The server in a child process, whose memory the test reads."""

    def __init__(self, root):
        script = SERVING_CHILD.format(modules=str(pathlib.Path(zederid_or.__file__).resolve().parent),
                                      root=str(root))
        self.proc = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        line = ""
        while not line.startswith("PORT"):  # after the server's own log lines
            line = self.proc.stdout.readline()
            if not line:
                self.proc.kill()
                pytest.fail("the serving child ended before it served")
        self.base = f"http://127.0.0.1:{int(line.split()[1])}"
        # Its log goes on: read it so that it never blocks on a full pipe.
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()

    def status(self, field):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        raise KeyError(field)

    def peak_rise(self, run):
        """Runs `run()`; returns its result and how far the child's peak
        resident memory rose above what it held before."""
        with open(f"/proc/{self.proc.pid}/clear_refs", "w") as f:
            f.write("5")  # the peak starts again from the current size
        before = self.status("VmRSS")
        result = run()
        return result, self.status("VmHWM") - before

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(30)


def session():
    s = requests.Session()
    s.trust_env = False
    return s


def all_at_once(jobs):
    """Runs the jobs in threads released together; their results in order."""
    barrier = threading.Barrier(len(jobs))

    def run(job):
        barrier.wait()
        return job()

    with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
        return list(pool.map(run, jobs))


def get_digest(base, path, params):
    with session().get(base + path, params=params, stream=True, timeout=120) as r:
        assert r.status_code == 200, r.text
        assert int(r.headers["content-length"]) == BIG
        return digest(r.iter_content(MIB))


def curl_h2(base, path, params, upload=None):
    """(status, body digest) of one request over HTTP/2, the body read as it
    comes."""
    url = base + path + "?" + "&".join(f"{k}={v}" for k, v in params.items())
    args = ["curl", "-sS", "--noproxy", "*", "--http2-prior-knowledge", "-o", "-", "-w", "%{stderr}%{http_code}"]
    if upload:
        args += ["-T", str(upload)]
    # curl runs without the sanitizer the server may be tested under.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    proc = subprocess.Popen([*args, url], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    body = digest(iter(lambda: proc.stdout.read(MIB), b""))
    assert proc.wait(120) == 0
    return int(proc.stderr.read().decode()[-3:]), body


@pytest.fixture
def big_acquisitions(tmp_path):
    """Acquisitions `a` and `b`, each with a large event (BIG bytes) between
    small ones and a calibration file as large, served by a child process."""
    root = tmp_path / "root"
    root.mkdir()
    expected = {}
    for seed, name in enumerate(["a", "b"]):
        (root / name).mkdir()
        (root / name / "metadata.yml").write_text(METADATA)
        write_pattern(root / name / "0.bin", 10 + seed, head=struct.pack("<II", 1, 0) + b"small")
        (root / name / "0.idx").write_bytes(struct.pack("<IIII", 8, 5, 13, BIG))
        write_pattern(root / name / "pedestals_calibration", 20 + seed)
        expected[name] = {"event": digest(pattern(10 + seed, BIG)), "misc": digest(pattern(20 + seed, BIG))}
    child = ServingChild(root)
    yield child, root, expected
    child.stop()
    # Some GB a test: pytest would keep them in its last runs' folders.
    shutil.rmtree(root)


def test_large_answers_are_sent_from_their_files(big_acquisitions):
    child, root, expected = big_acquisitions
    event_query = {"acquisition": "a", "index": 1}
    misc_query = {"acquisition": "a", "type": "pedestals_calibration"}
    got, rise = child.peak_rise(lambda: get_digest(child.base, "/acq/event", event_query))
    print(f"one {BIG // MIB} MiB event: peak +{rise / MIB:.0f} MiB")
    assert got == expected["a"]["event"]
    if not SANITIZED:
        assert rise <= 1.2 * BIG
    # Eight at once, events and calibration files of two acquisitions.
    queries = [("/acq/event", {"acquisition": name, "index": 1}, expected[name]["event"])
               for name in "ab" for _ in range(2)]
    queries += [("/acq/misc-data", {"acquisition": name, "type": "pedestals_calibration"}, expected[name]["misc"])
                for name in "ab" for _ in range(2)]
    got, rise = child.peak_rise(lambda: all_at_once([lambda p=p, q=q: get_digest(child.base, p, q)
                                                     for p, q, _ in queries]))
    print(f"eight {BIG // MIB} MiB answers at once: peak +{rise / MIB:.0f} MiB")
    assert got == [digest_ for _, _, digest_ in queries]
    if not SANITIZED:
        assert rise <= 1024 * MIB
    # The same over HTTP/2, two streams of one answer each at once.
    got = all_at_once([lambda: curl_h2(child.base, "/acq/event", event_query),
                       lambda: curl_h2(child.base, "/acq/misc-data", misc_query)])
    assert got == [(200, expected["a"]["event"]), (200, expected["a"]["misc"])]
    # The small events around the large one are untouched.
    r = session().get(child.base + "/acq/event", params={"acquisition": "a", "index": 0}, timeout=30)
    assert (r.status_code, r.content) == (200, b"small")
    r = session().get(child.base + "/acq/event", params={"acquisition": "a", "index": 2}, timeout=30)
    assert_error(r, *OUT_OF_BOUNDS)
    r = session().head(child.base + "/acq/event", params=event_query, timeout=30)
    assert (r.status_code, r.headers["content-length"], r.content) == (200, str(BIG), b"")


def test_a_calibration_file_replaced_while_it_is_sent(big_acquisitions):
    """The answer is the file as it was opened: a PUT renaming a new file over
    it midway changes nothing that is already on its way."""
    child, root, expected = big_acquisitions
    query = {"acquisition": "b", "type": "pedestals_calibration"}
    with session().get(child.base + "/acq/misc-data", params=query, stream=True, timeout=120) as r:
        blocks = r.iter_content(MIB)
        h = hashlib.sha256(next(blocks))
        put = session().put(child.base + "/acq/misc-data", params=query, data=b"new", timeout=30)
        assert (put.status_code, put.text) == (200, "null")
        for block in blocks:
            h.update(block)
    assert h.hexdigest() == expected["b"]["misc"]
    r = session().get(child.base + "/acq/misc-data", params=query, timeout=30)
    assert r.content == b"new"


def test_large_uploads_wait_for_their_share_of_memory(big_acquisitions):
    child, root, expected = big_acquisitions

    def put(name, kind, seed):
        r = session().put(child.base + "/acq/misc-data", params={"acquisition": name, "type": kind},
                          data=PatternBody(seed, BIG), timeout=300)
        return r.status_code, r.text

    got, rise = child.peak_rise(lambda: put("a", "timing_calibration", 30))
    print(f"one {BIG // MIB} MiB upload: peak +{rise / MIB:.0f} MiB")
    assert got == (200, "null")
    assert digest([(root / "a" / "timing_calibration").read_bytes()]) == digest(pattern(30, BIG))
    if not SANITIZED:
        assert rise <= 1.2 * BIG
    # Four at once: more than the budget holds, so the last one waits for
    # room, and is refused (503) if none comes within its few seconds.
    targets = [("a", "readout_metadata"), ("a", "adc2mv_calibration"), ("b", "readout_metadata"),
               ("b", "timing_calibration")]
    got, rise = child.peak_rise(lambda: all_at_once([lambda t=t, i=i: put(*t, 40 + i)
                                                     for i, t in enumerate(targets)]))
    print(f"four {BIG // MIB} MiB uploads at once: peak +{rise / MIB:.0f} MiB")
    no_room = (503, "Failed to buffer the request body: no room for it now")
    assert all(g in ((200, "null"), no_room) for g in got), got
    assert got.count((200, "null")) >= len(targets) - 1, got
    for i, (name, kind) in enumerate(targets):
        if got[i] != (200, "null"):
            continue
        path = root / name / kind
        with open(path, "rb") as f:
            assert digest(iter(lambda: f.read(MIB), b"")) == digest(pattern(40 + i, BIG)), path
        path.unlink()
    if not SANITIZED:
        assert rise <= 1024 * MIB
    # Over HTTP/2 as well (a body large enough to count against the budget).
    source = root / "upload"
    with open(source, "wb") as f:
        f.write(b"".join(pattern(50, 8 * MIB)))
    status, _ = curl_h2(child.base, "/acq/misc-data", {"acquisition": "b", "type": "readout_metadata"},
                        upload=source)
    assert status == 200
    assert (root / "b" / "readout_metadata").read_bytes() == source.read_bytes()
