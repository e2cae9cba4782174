"""The main road end to end: the simulated board streams events over UDP
into a running server, which cuts them and stores them in the output
acquisition; raw commands get their answers on the way."""
import pathlib
import struct

import pytest

from test_routes_common import EVENT_STOP, SimBoard, wait_until

try:
    import vumiacq
except ImportError:  # read the chunk files directly
    vumiacq = None

EVENT_SIZE = 1024
START_STREAM = "ad5a0000"


def make_event(index, size=EVENT_SIZE):
    """The simulated board's event `index` (its stop words lie above 0x7f)."""
    head = [(index >> (7 * (9 - j))) & 0x7F for j in range(min(10, size))]
    return bytes(head + [(index * 31 + j) & 0x7F for j in range(10, size)])


def stored_events(root):
    if vumiacq is not None:
        acq = vumiacq.Acquisition(str(root))
        return [acq.raw_event(i)["rawdata"] for i in range(len(acq))]
    events = []
    n = 0
    while (root / f"{n}.bin").exists() and (root / f"{n}.idx").exists():
        data = (root / f"{n}.bin").read_bytes()
        index = (root / f"{n}.idx").read_bytes()
        for k in range(len(index) // 8):
            offset, length = struct.unpack_from("<II", index, 8 * k)
            events.append(data[offset:offset + length])
        n += 1
    return events


def chunk_count(root):
    return len(list(pathlib.Path(root).glob("*.idx")))


def start_stream(api):
    """Has the simulated board start its stream by a write, which waits for
    no answer: a read's answer must come within 50 ms, which a loaded
    machine misses now and then (408), and the stream is what these tests
    judge. The answers of reads are judged in test_routes_board.py."""
    r = api.call("PUT", "/board/raw", json={"packages": [START_STREAM]})
    assert (r.status_code, r.text) == (200, "null")


def stream(api, board, expected_total, root):
    start_stream(api)
    board.wait_streamed()
    assert wait_until(lambda: len(stored_events(root)) >= expected_total, limit=20)
    return stored_events(root)


@pytest.mark.parametrize("count", [1, 500])
def test_board_to_disk(api, count):
    board = SimBoard("--events", str(count), "--event-size", str(EVENT_SIZE))
    try:
        api.connect(board)
        api.data_format()
        api.create("run")
        r = api.call("PUT", "/acq/output", params={"name": "run"})
        assert r.status_code == 200
        root = api.root / "run"
        expected = [make_event(i) + bytes.fromhex(EVENT_STOP) for i in range(count)]

        assert stream(api, board, count, root) == expected

        # Setting the same output again continues after the stored events;
        # nothing already stored is overwritten.
        chunks_before = chunk_count(root)
        assert api.call("PUT", "/acq/output", params={"name": "run"}).status_code == 200
        assert stream(api, board, 2 * count, root) == expected + expected
        assert chunk_count(root) > chunks_before

        # Clearing the output stops storing.
        assert api.call("PUT", "/acq/output").status_code == 200
        start_stream(api)
        board.wait_streamed()
        # The answer to a later command comes after the stream's datagrams:
        # once one is back, everything the stream sent has been handled.
        assert wait_until(lambda: api.call("GET", "/board/raw", json={"packages": ["ad010000"]}).status_code == 200)
        assert len(stored_events(root)) == 2 * count
    finally:
        board.close()


def test_delete_the_output_while_events_arrive(api):
    board = SimBoard("--events", "600", "--rate", "2000", "--event-size", str(EVENT_SIZE))
    try:
        api.connect(board)
        api.data_format()
        api.create("run")
        assert api.call("PUT", "/acq/output", params={"name": "run"}).status_code == 200
        root = api.root / "run"
        start_stream(api)
        assert wait_until(lambda: len(stored_events(root)) > 0 or chunk_count(root) > 0)
        r = api.call("DELETE", "/acq", params={"name": "run"})
        assert (r.status_code, r.text) == (200, "null")
        assert not root.exists()
        assert api.output() is None
        board.wait_streamed()
        # The rest of the stream is not stored anywhere: nothing brings the
        # directory back.
        assert wait_until(lambda: api.call("GET", "/board/raw", json={"packages": ["ad010000"]}).status_code == 200)
        assert not root.exists()
        # Nothing else either, once the removal's files are gone (in the
        # background: a loaded machine takes long).
        assert wait_until(lambda: sorted(p.name for p in api.root.iterdir()) == [], limit=120), \
            sorted(p.name for p in api.root.iterdir())
    finally:
        board.close()
