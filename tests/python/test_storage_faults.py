"""The storage writer against a disk that fails or lags: recording resumes by
itself once a full disk (no byte or no inode left) has room again, made by
hand or by a DELETE of another acquisition, which works on a full disk too;
and output commands are answered at once while a slow disk holds a backlog.

The full disk is a tiny tmpfs, mounted in a mount namespace of our own: the
test that runs outside one re-executes this file inside `unshare -m`. The
slow disk is a preloaded library of ours (tests/support/slow_write.c) in a
serving child."""
import errno
import os
import pathlib
import subprocess
import sys
import time

import pytest
import requests
import vumiacq

from namespaces import rerun_inside, tool_env
from test_main_road import START_STREAM, make_event
from test_routes_common import EVENT_STOP, SIM_BOARD, Api, SimBoard, wait_until

INSIDE = os.environ.get("VUMI_STORAGE_MOUNTNS") == "1"
HERE = pathlib.Path(__file__).resolve()
SLOW_WRITE = SIM_BOARD.parent / "libslow_write.so"
STOP = bytes.fromhex(EVENT_STOP)


def board_events(count, size):
    return [make_event(i, size) + STOP for i in range(count)]


def stored(directory):
    acq = vumiacq.Acquisition(str(directory))
    return [acq.raw_event(i)["rawdata"] for i in range(len(acq))]


def chunk_files(directory):
    return sorted(p.name for p in pathlib.Path(directory).iterdir() if p.suffix in (".bin", ".idx"))


def start_stream(client):
    """Has the board start its stream. Its answer may miss the read's 50 ms
    time-out on a loaded host (408); the board streams all the same."""
    assert client.call("GET", "/board/raw", json={"packages": [START_STREAM]}).status_code in (200, 408)


def settled(client):
    """True once the server answered a command sent after everything the
    board sent before it: the stream has been cut into events by then."""
    return wait_until(lambda: client.call("GET", "/board/raw", json={"packages": ["ad010000"]}).status_code == 200)


@pytest.mark.skipif(INSIDE, reason="runs the tests below from outside the namespace")
def test_full_disk_inside_a_mount_namespace():
    rerun_inside(["unshare", "-m", "--propagation", "private"], "VUMI_STORAGE_MOUNTNS", HERE,
                 "test_recording_resumes_after_a_full_disk")


def fill(path):
    """Writes `path` until the file system has not a byte left."""
    with open(path, "wb", buffering=0) as f:
        size = 1 << 20
        while size:
            try:
                while True:
                    f.write(b"\xee" * size)
            except OSError as e:
                assert e.errno == errno.ENOSPC, e
                size //= 2


def fill_inodes(directory):
    """Makes empty files in `directory` until the file system has no inode left."""
    for i in range(1_000_000):
        try:
            os.close(os.open(directory / str(i), os.O_CREAT | os.O_WRONLY, 0o644))
        except OSError as e:
            assert e.errno == errno.ENOSPC, e
            return
    raise AssertionError("the inodes never ran out")


def unlink_data(api, filler):
    (filler / "data").unlink()


def delete_filler(api, filler):
    r = api.call("DELETE", "/acq", params={"name": filler.name})
    assert (r.status_code, r.text) == (200, "null")
    assert not filler.exists()


# Mount options, how the disk is filled (in the acquisition "filler") and
# how room is made again: by hand, or by deleting that acquisition.
FULL_DISKS = {
    "no byte left, a file removed": ("size=4m", lambda filler: fill(filler / "data"), unlink_data),
    "no byte left, DELETE": ("size=4m", lambda filler: fill(filler / "data"), delete_filler),
    "no inode left, DELETE": ("size=16m,nr_inodes=400", fill_inodes, delete_filler),
}


@pytest.mark.skipif(not INSIDE, reason="run by test_full_disk_inside_a_mount_namespace")
@pytest.mark.parametrize("case", FULL_DISKS)
def test_recording_resumes_after_a_full_disk(tmp_path, capfd, case):
    options, fill_disk, make_room = FULL_DISKS[case]
    disk = tmp_path / "disk"
    disk.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, "vumi-full", str(disk)], env=tool_env(),
                   check=True, timeout=30)
    root = disk / "root"
    root.mkdir()
    run = root / "run"
    filler = root / "filler"
    # A link in the acquisition filling the disk: its target stays.
    outside = disk / "outside"
    outside.mkdir()
    (outside / "kept").write_bytes(b"kept")
    api = Api(root)
    boards = []
    try:
        # Before: board events of 1000 bytes; after the space is back: 1024.
        before = SimBoard("--events", "300", "--rate", "2000", "--event-size", "1000")
        boards.append(before)
        api.connect(before)
        api.data_format()
        api.create("run")
        api.create("filler")
        (filler / "outside").symlink_to(outside)
        (filler / "sub" / "deeper").mkdir(parents=True)
        (filler / "sub" / "deeper" / "f").write_bytes(b"x" * 5000)
        room = os.statvfs(disk)
        fill_disk(filler)
        full = os.statvfs(disk)
        assert full.f_bavail == 0 or full.f_favail == 0

        assert api.call("PUT", "/acq/output", params={"name": "run"}).status_code == 200
        start_stream(api)
        assert before.wait_streamed() == 300
        assert settled(api)
        seen = []
        assert wait_until(lambda: seen.append(capfd.readouterr().out)
                          or "Failed to open next chunk file" in "".join(seen))
        # The failed builds left nothing behind; the output is still set.
        assert chunk_files(run) == []
        assert api.output() == "run"

        make_room(api, filler)
        # The space the filler took is free (the writer may have taken some
        # of it again meanwhile), and nothing outside the filler went.
        free = os.statvfs(disk)
        assert free.f_bavail > room.f_bavail // 2 and free.f_favail > room.f_favail // 2, (room, full, free)
        assert (outside / "kept").read_bytes() == b"kept"
        assert not [p for p in root.iterdir() if p.name.startswith(".")]
        after = SimBoard("--events", "200", "--rate", "2000", "--event-size", "1024")
        boards.append(after)
        api.connect(after)
        expected = board_events(200, 1024)
        start_stream(api)
        assert after.wait_streamed() == 200
        assert wait_until(lambda: stored(run)[-200:] == expected, limit=20)
        events = stored(run)
        assert events[-200:] == expected
        # Anything stored before comes from the first stream, in order (the
        # writer may still have held some of it when the space came back).
        earlier = events[:-200]
        first = board_events(300, 1000)
        if earlier:
            start = first.index(earlier[0])
            assert earlier == first[start:start + len(earlier)]
        # One chunk, and no empty one.
        assert chunk_files(run) == ["0.bin", "0.idx"]
        assert (run / "0.idx").stat().st_size == 8 * len(events)
        assert api.output() == "run"
    finally:
        for b in boards:
            b.close()
        api.stop()
        subprocess.run(["umount", "-l", str(disk)], env=tool_env(), timeout=30)


class ServingChild:
    """A server in a child process with the slow-write library preloaded:
    writes to files under `slow` take `delay_us` each."""

    def __init__(self, tmp_path, root, slow, delay_us):
        if not SLOW_WRITE.exists():
            pytest.fail(f"{SLOW_WRITE} is not built")
        preload = os.environ.get("LD_PRELOAD")
        env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"),
                   LD_PRELOAD=f"{preload}:{SLOW_WRITE}" if preload else str(SLOW_WRITE),
                   VUMI_SLOW_WRITE_PATH=str(slow), VUMI_SLOW_WRITE_US=str(delay_us))
        script = (f"import sys; sys.path.insert(0, {str(pathlib.Path(vumiacq.__file__).parent)!r})\n"
                  "import zederid_or\n"
                  f"s = zederid_or.Server(('127.0.0.1', 0), {str(root)!r})\n"
                  "s.start()\n"
                  "print('PORT', s.address[1], flush=True)\n"
                  "sys.stdin.read()\n"
                  "s.stop()\n")
        # The server logs to its standard output: a file never blocks it.
        self.log = open(tmp_path / "server.out", "w+")
        self.proc = subprocess.Popen([sys.executable, "-c", script], env=env, stdin=subprocess.PIPE,
                                     stdout=self.log, stderr=subprocess.STDOUT, text=True)
        port = None

        def started():
            nonlocal port
            if self.proc.poll() is not None:
                pytest.fail("the server process ended early: " + pathlib.Path(self.log.name).read_text())
            for line in pathlib.Path(self.log.name).read_text().splitlines():
                if line.startswith("PORT "):
                    port = int(line.split()[1])
                    return True
            return False

        assert wait_until(started, limit=30)
        maps = pathlib.Path(f"/proc/{self.proc.pid}/maps").read_text()
        assert str(SLOW_WRITE) in maps, "the slow-write library is not loaded"
        self.session = requests.Session()
        self.session.trust_env = False
        self.base = f"http://127.0.0.1:{port}"
        self.root = pathlib.Path(root)

    call = Api.call
    connect = Api.connect
    data_format = Api.data_format
    create = Api.create
    output = Api.output

    def timed(self, method, path, **kwargs):
        start = time.monotonic()
        r = self.call(method, path, **kwargs)
        return r, time.monotonic() - start

    def close(self):
        self.session.close()
        self.proc.stdin.close()
        try:
            self.proc.wait(30)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
            self.log.close()


def run_of(events, expected):
    """Where `events` sits in `expected` as one unbroken run (its start)."""
    assert events, "nothing stored"
    start = expected.index(events[0])
    assert events == expected[start:start + len(events)], "events missing or out of order"
    return start


# Each stream runs for about 6 s, at about 4 MB/s; the slowed files take about
# 1.4 MB/s: the backlog grows for as long as the stream runs.
EVENTS = 24000
STREAM = ("--events", str(EVENTS), "--rate", "4000", "--event-size", "1024")
SLOW_US = 6000


def backlog(directory):
    """Once the writer stores into `directory`, lets the board run ahead of
    it for a while: the events it cannot write yet pile up."""
    assert wait_until(lambda: len(vumiacq.Acquisition(str(directory))) > 0)
    time.sleep(1.5)


def test_output_commands_are_answered_promptly_behind_a_slow_disk(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    server = ServingChild(tmp_path, root, root / "slow", SLOW_US)
    board = SimBoard(*STREAM)
    expected = board_events(EVENTS, 1024)
    try:
        server.connect(board)
        server.data_format()
        for name in ("slow1", "fast", "slow2"):
            server.create(name)

        # A switch to another acquisition: the events sent after it all go
        # there, in order; the old one keeps an unbroken run from the start.
        assert server.call("PUT", "/acq/output", params={"name": "slow1"}).status_code == 200
        start_stream(server)
        backlog(root / "slow1")
        r, took = server.timed("PUT", "/acq/output", params={"name": "fast"})
        assert (r.status_code, r.text) == (200, "null")
        assert took < 1.0, took
        assert server.output() == "fast"
        old = stored(root / "slow1")
        assert run_of(old, expected) == 0
        assert board.wait_streamed() == EVENTS
        assert settled(server)
        assert wait_until(lambda: stored(root / "fast")[-1:] == expected[-1:], limit=30)
        new = stored(root / "fast")
        assert run_of(new, expected) >= len(old)
        assert new[-1] == expected[-1]
        assert stored(root / "slow1") == old  # nothing reached it after the switch

        # Clearing the output.
        assert server.call("PUT", "/acq/output", params={"name": "slow2"}).status_code == 200
        start_stream(server)
        backlog(root / "slow2")
        r, took = server.timed("PUT", "/acq/output")
        assert (r.status_code, r.text) == (200, "null")
        assert took < 1.0, took
        assert server.output() is None
        kept = stored(root / "slow2")
        assert run_of(kept, expected) == 0
        assert board.wait_streamed() == 2 * EVENTS  # the board counts across streams
        assert settled(server)
        assert stored(root / "slow2") == kept
        assert len(stored(root / "fast")) == len(new)
    finally:
        board.close()
        server.close()
