"""Changes of acquisition names (PUT /acq/output, PUT /acq/move, POST and
DELETE /acq) racing each other and the readers from many clients, a move
after shutdown, and removals (only of what the server moved: never a user's
folder, never through a link swapped in, never in a removal folder moved out
of the root nor in a folder moved out of what is removed, however deep the
tree, faults finished at the next start, many folders left at start emptied
within few descriptors, a rename into the removal folder without room
removing in the request, a stop mid-removal leaving the rest to the next
start, the output deleted on a full disk), against a real server."""
import json
import os
import pathlib
import random
import resource
import signal
import subprocess
import sys
import threading
import time

import pytest
import requests

from test_main_road import start_stream
from test_routes_common import METADATA, SIM_BOARD, Api, tree, wait_until

HERE = pathlib.Path(__file__).resolve().parent
# Faults a removal meets, brought about at a chosen step (tests/support/removal_faults.c).
REMOVAL_FAULTS = SIM_BOARD.parent / "libremoval_faults.so"
# The start of the names of the server's removal places (root_names.hpp).
PLACE_PREFIX = ".vumi-removing-"


def removal_places(root):
    return [p for p in pathlib.Path(root).iterdir() if p.name.startswith(PLACE_PREFIX)]


def client(api):
    session = requests.Session()
    session.trust_env = False

    def call(method, route, data=None, **params):
        return session.request(method, api.base + route, params=params, timeout=30, data=data,
                               **({"json": {"metadata": METADATA}} if method == "POST" else {}))
    return call


def acquisitions(root):
    return sorted(p.name for p in root.iterdir() if (p / "metadata.yml").exists() and not p.is_symlink())


def test_moves_and_deletes_racing_output_switches(api):
    """Clients switch the output while others move, delete and create the
    same names: after every storm the output names an acquisition that is
    there (or none), no answer is a 500, and every acquisition is accounted
    for."""
    names = [f"n{i}" for i in range(4)]
    for name in names:
        api.create(name)
    counts = {"created": len(names), "deleted": 0}
    statuses = []
    lock = threading.Lock()

    def switcher(seed, stop):
        call, rng = client(api), random.Random(seed)
        while not stop.is_set():
            r = call("PUT", "/acq/output", name=rng.choice(names))
            with lock:
                statuses.append(("output", r.status_code))

    def changer(seed):
        call, rng = client(api), random.Random(seed)
        for _ in range(40):
            kind = rng.randrange(3)
            if kind == 0:
                r = call("PUT", "/acq/move", source_name=rng.choice(names), dest_name=rng.choice(names))
            elif kind == 1:
                r = call("DELETE", "/acq", name=rng.choice(names))
            else:
                r = call("POST", "/acq", name=rng.choice(names))
            with lock:
                statuses.append((kind, r.status_code))
                if r.status_code == 200 and kind:
                    counts["deleted" if kind == 1 else "created"] += 1

    outputs = []
    for storm in range(5):
        stop = threading.Event()
        switchers = [threading.Thread(target=switcher, args=(10 * storm + i, stop)) for i in range(4)]
        changers = [threading.Thread(target=changer, args=(100 * storm + i,)) for i in range(6)]
        for t in switchers + changers:
            t.start()
        for t in changers:
            t.join()
        stop.set()
        for t in switchers:
            t.join()
        output = api.output()
        outputs.append(output)
        assert output is None or api.call("GET", "/acq/show", params={"name": output}).status_code == 200, storm
        assert len(acquisitions(api.root)) == counts["created"] - counts["deleted"], storm

    assert not [s for s in statuses if s[1] >= 500], statuses
    assert {kind for kind, status in statuses if status == 200} == {"output", 0, 1, 2}
    assert any(output is not None for output in outputs)
    assert wait_until(lambda: not removal_places(api.root))


def test_a_move_racing_a_switch_to_the_same_name(api):
    """Never both: either the output is switched and the move refused, or
    the move happens and the switch is refused."""
    for round_ in range(40):
        api.create("r")
        barrier = threading.Barrier(2)
        answers = {}

        def run(kind, method, path, params):
            call = client(api)
            barrier.wait()
            answers[kind] = call(method, path, **params).status_code

        threads = [threading.Thread(target=run, args=("output", "PUT", "/acq/output", {"name": "r"})),
                   threading.Thread(target=run, args=("move", "PUT", "/acq/move",
                                                      {"source_name": "r", "dest_name": "m"}))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(answers.values()) == [200, 400], (round_, answers)
        output = api.output()
        if answers["output"] == 200:
            assert output == "r" and (api.root / "r").is_dir() and not (api.root / "m").exists()
        else:
            assert output is None and (api.root / "m").is_dir() and not (api.root / "r").exists()
        assert api.call("PUT", "/acq/output").status_code == 200
        for name in ["r", "m"]:
            api.call("DELETE", "/acq", params={"name": name})


def test_two_clients_swapping_names(api):
    """r1 -> r2 and r2 -> r1 at once: each move answers 200 or the missing
    source's 400 (8) or the taken destination's 400 (1), never 500."""
    api.create("r1")
    answers = []

    def mover(source, dest):
        call = client(api)
        for _ in range(300):
            r = call("PUT", "/acq/move", source_name=source, dest_name=dest)
            answers.append((r.status_code, r.json()))

    threads = [threading.Thread(target=mover, args=("r1", "r2")), threading.Thread(target=mover, args=("r2", "r1"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert {a[0] for a in answers} <= {200, 400}
    assert {a[1]["error_id"] for a in answers if a[0] == 400} <= {1, 8}
    assert acquisitions(api.root) in (["r1"], ["r2"])


def test_move_and_delete_after_shutdown(api):
    api.create("run")
    api.create("kept")
    assert api.call("PUT", "/acq/output", params={"name": "run"}).status_code == 200
    r = api.call("PUT", "/server/shutdown")
    assert r.status_code == 200
    # Each answer on its own well within the stopped workers' 5 s request
    # limit: neither waits for them.
    started = time.monotonic()
    r = api.call("PUT", "/acq/move", params={"source_name": "run", "dest_name": "moved"})
    assert (r.status_code, r.text) == (200, "null")
    assert time.monotonic() - started < 4
    started = time.monotonic()
    r = api.call("DELETE", "/acq", params={"name": "kept"})
    assert (r.status_code, r.text) == (200, "null")
    assert time.monotonic() - started < 4
    assert acquisitions(api.root) == ["moved"]


LARGE_DELETE = r"""
import json, os, pathlib, sys, threading, time
sys.path.insert(0, sys.argv[1])
import requests
from test_routes_common import Api
root = pathlib.Path(sys.argv[2]) / "root"
root.mkdir()
api = Api(root)
other = requests.Session()
other.trust_env = False
api.create("other")
before = os.statvfs(root)
api.create("big")
big = root / "big"
for i in range(20):
    (big / f"data{i}").write_bytes(b"x" * 65536)
many = os.fsencode(big / "many")
os.mkdir(many)
for i in range(100_000):
    os.close(os.open(os.path.join(many, str(i).encode()), os.O_CREAT | os.O_WRONLY, 0o644))
full = os.statvfs(root)
started = time.monotonic()
r = api.call("DELETE", "/acq", params={"name": "big"})
took = time.monotonic() - started
def removing():
    return any(p.name.startswith(".vumi-removing-") for p in root.iterdir())
removing_at_answer = removing()
answers = []
while removing() or not answers:
    took = []
    going = removing()
    def timed(method, route, **params):
        # From before the request is sent to its answer.
        t = time.monotonic()
        r = other.request(method, api.base + route, params=params, timeout=30)
        took.append(time.monotonic() - t)
        return r
    listed = timed("GET", "/acq/list")
    shown = timed("GET", "/acq/show", name="other", len=1)
    # Changes of names take the name lock, which the removal takes between
    # its entries.
    there = timed("PUT", "/acq/move", source_name="other", dest_name="moved")
    back = timed("PUT", "/acq/move", source_name="moved", dest_name="other")
    answers.append({"took": took, "list": listed.json(), "going": going, "removing": removing(),
                    "status": [r.status_code for r in (listed, shown, there, back)]})
    if time.monotonic() - started > 120:
        break
removal = time.monotonic() - started
after = os.statvfs(root)
api.stop()
# A file, not standard output: the server's log lines go there too.
pathlib.Path(sys.argv[3]).write_text(json.dumps({"status": r.status_code, "took": took, "answers": answers,
                  "removing_at_answer": removing_at_answer, "removal": removal,
                  "free": [before.f_bfree, full.f_bfree, after.f_bfree],
                  "inodes": [before.f_ffree, full.f_ffree, after.f_ffree],
                  "gone": not removing()}))
"""


def run_on_own_tmpfs(tmp_path, script_text, options, timeout, variables=None, faults=None, limits=None):
    """Runs `script_text` (argv: this folder, a tmpfs mounted with `options`,
    a result file; its environment with `variables`) in a private mount
    namespace, and with `limits` (names in /proc/sys/user, e.g.
    max_inotify_watches) in a user namespace of its own whose limits they
    set: never the host's. With `faults` (variables of removal_faults.c,
    "{mnt}" standing for the tmpfs) that library is preloaded. Its JSON
    result and output."""
    prelude = "".join(f"echo {value} > /proc/sys/user/{name} && " for name, value in (limits or {}).items())
    unshare = ["unshare", "-Urm"] if limits else ["unshare", "-m"]
    return run_mounted(tmp_path, script_text, f"{prelude}mount -t tmpfs -o {options} tmpfs {{mnt}}", unshare,
                       timeout, variables, faults)


def run_mounted(tmp_path, script_text, mount_command, unshare, timeout, variables=None, faults=None):
    """Runs `script_text` as run_on_own_tmpfs says, on what `mount_command`
    ("{mnt}" standing for the mount point) mounts in the namespaces that
    `unshare` makes."""
    mount = tmp_path / "mnt"
    mount.mkdir()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    env.update(variables or {})
    preload = env.pop("LD_PRELOAD", None)
    if faults is not None:
        if not REMOVAL_FAULTS.exists():
            pytest.fail(f"{REMOVAL_FAULTS} is not built")
        env.update({key: value.format(mnt=mount) for key, value in faults.items()})
        preload = f"{preload}:{REMOVAL_FAULTS}" if preload else str(REMOVAL_FAULTS)
    inner = f"env LD_PRELOAD={preload} " if preload else ""
    script = tmp_path / "script.py"
    script.write_text(script_text)
    result_file = tmp_path / "result.json"
    command = (f"{mount_command.format(mnt=mount)} && "
               f"exec {inner}{sys.executable} {script} {HERE} {mount} {result_file}")
    r = subprocess.run([*unshare, "sh", "-c", command], env=env, capture_output=True, text=True, timeout=timeout)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(result_file.read_text()), r.stdout


def test_delete_of_a_large_tree_answers_at_once(tmp_path):
    """DELETE of an acquisition of 100,000 files answers at once, the
    other routes keep answering while its files go, and the space comes back
    (a tmpfs of its own, in a private mount namespace)."""
    result, _ = run_on_own_tmpfs(tmp_path, LARGE_DELETE, "size=512m,nr_inodes=400k", 600)
    assert result["status"] == 200
    # Answered while its files were still going, not once they were gone.
    assert result["removing_at_answer"], (result["took"], result["removal"])
    answers = result["answers"]
    assert all(a["status"] == [200] * 4 and a["list"] == {"acquisitions": ["other"]} for a in answers)
    assert answers[0]["going"], "the removal was over before the first request"
    # Not held for the removal: more than one round came whole within it,
    # and no request waited for long, as one would behind a removal that
    # holds the name lock (or the pool) while it deletes; 5 s leave room for
    # a loaded machine.
    assert sum(a["removing"] for a in answers) >= 2, (result["removal"], answers[:5])
    slowest = max(max(a["took"]) for a in answers)
    assert slowest < 5, (slowest, result["removal"], [a["took"] for a in answers[:5]])
    assert result["gone"]
    before, full, after = result["free"]
    assert full < before and after == before
    before, full, after = result["inodes"]
    assert full <= before - 100_000 and after == before


# The start and the end of a script for run_on_own_tmpfs: a server on a root
# in the tmpfs, and its `result` written.
TMPFS_SERVER = r"""
import json, os, pathlib, sys
sys.path.insert(0, sys.argv[1])
from test_routes_common import Api, wait_until
mount = pathlib.Path(sys.argv[2])
root = mount / "root"
root.mkdir()
api = Api(root)
def fill(path):
    # Writes into `path` until the tmpfs is full.
    with open(path, "wb", buffering=0) as f:
        size = 1 << 20
        while size:
            try:
                while True:
                    f.write(b"x" * size)
            except OSError:
                size //= 2
"""
TMPFS_RESULT = r"""
api.stop()
pathlib.Path(sys.argv[3]).write_text(json.dumps(result))
"""

MOVED_MID_REMOVAL = TMPFS_SERVER + r"""
api.create("run")
emptied = root / "run" / "rescued" / os.environ["NEST"]
emptied.mkdir(parents=True)
for i in range(3000):
    os.close(os.open(emptied / str(i), os.O_CREAT | os.O_WRONLY, 0o644))
(root / "run" / "sub").mkdir()
(root / "run" / "sub" / "data").write_bytes(b"x" * 100000)
if os.environ["FULL"] == "1":
    fill(root / "run" / "filler")
result = {"full": os.statvfs(mount).f_bavail}
result["status"] = api.call("DELETE", "/acq", params={"name": "run"}).status_code
result["settled"] = wait_until(lambda: not list(root.iterdir()), 60)
aside = mount / "aside"
result["aside"] = sorted(str(p.relative_to(aside)) for p in aside.rglob("*") if p.is_file()) if aside.is_dir() else None
result["root"] = sorted(os.listdir(root))
""" + TMPFS_RESULT

# The folder "rescued" moves out of the root after 1,000 of the 3,000 files
# of the folder being emptied (it, or one inside it) are deleted: in the
# background sweep, or (no room for a removal folder on a full disk) in the
# request, with a link put where it was.
MOVED_ROADS = {
    "in the background": ("0", "", {}),
    "in the background, from above the folder being emptied": ("0", "inner", {"VUMI_FAULT_MOVE_UP": "1"}),
    "in the request, on a full disk": ("1", "", {"VUMI_FAULT_MOVE_LINK": "1"}),
}


@pytest.mark.parametrize("road", MOVED_ROADS)
def test_a_folder_moved_away_mid_removal_keeps_its_files(tmp_path, road):
    """A folder moved out of the root while it is being deleted keeps every
    file it had at the move and one made there after it; the rest of the
    acquisition goes, a link put in the folder's place with it (never
    followed), and the server warns (a tmpfs of its own, in a private mount
    namespace)."""
    full, nest, extra = MOVED_ROADS[road]
    faults = {"FULL": full, "NEST": nest, "VUMI_FAULT_MOVE_DIR": nest or "rescued", "VUMI_FAULT_MOVE_AFTER": "1000",
              "VUMI_FAULT_MOVE_TO": "{mnt}/aside", **extra}
    result, output = run_on_own_tmpfs(tmp_path, MOVED_MID_REMOVAL, "size=8m,nr_inodes=20k", 300, faults=faults)
    assert (full == "0") == (result["full"] > 0), result["full"]
    assert result["status"] == 200
    assert result["settled"] and result["root"] == [], result["root"]
    aside = result["aside"]
    assert aside is not None, "the folder was never moved"
    assert "later" in aside and len(aside) == 2000 + 1, len(aside)
    assert set(aside) - {"later"} <= {os.path.join(nest, str(i)) for i in range(3000)}
    assert ("deleting it at once" in output) == (full == "1"), output[-3000:]
    assert "was moved away while being deleted" in output, output[-3000:]
    assert "Could not delete" not in output, output[-3000:]


RENAME_WITHOUT_ROOM = TMPFS_SERVER + r"""
result = {"answers": []}
for name in ["first", "second"]:
    api.create(name)
    (root / name / "sub").mkdir()
    (root / name / "sub" / "data").write_bytes(b"x" * (1 << 20))
    taken = os.statvfs(mount).f_bfree
    r = api.call("DELETE", "/acq", params={"name": name})
    result["answers"].append([r.status_code, r.text, taken, os.statvfs(mount).f_bfree, (root / name).exists()])
result["settled"] = wait_until(lambda: not list(root.iterdir()), 30)
result["root"] = sorted(os.listdir(root))
""" + TMPFS_RESULT


def test_a_delete_whose_rename_into_the_removal_folder_finds_no_room_frees_the_space(tmp_path):
    """Renaming into the removal folder fails for want of space (a folder that
    must grow on a full ext4 disk), both when the folder is new and once it
    exists: DELETE removes the acquisition in the request, answers 200, and
    its space is free by then; the removal folder goes afterwards."""
    result, output = run_on_own_tmpfs(tmp_path, RENAME_WITHOUT_ROOM, "size=16m", 120,
                                      faults={"VUMI_FAULT_RENAME_INTO": PLACE_PREFIX})
    for status, text, taken, after, left in result["answers"]:
        assert (status, text, left) == (200, "null", False), output[-3000:]
        assert after >= taken + (1 << 20) // 4096, (taken, after)
    assert result["settled"] and result["root"] == [], result["root"]
    assert "deleting it at once" in output


def test_a_users_removing_folder_survives_starts_and_deletes(tmp_path):
    """A ".removing" folder the server did not make is neither emptied at a
    start nor by the removals that follow, byte for byte."""
    root = tmp_path / "root"
    users = root / ".removing"
    (users / "0" / "deep").mkdir(parents=True)
    (users / "0" / "deep" / "f").write_bytes(b"user's own")
    (users / "1").write_bytes(b"another")
    before = tree(users)
    for start in range(2):
        a = Api(root)
        try:
            for i in range(10):
                a.create(f"n{i}")
                (root / f"n{i}" / "0.bin").write_bytes(b"x" * 1000)
                r = a.call("DELETE", "/acq", params={"name": f"n{i}"})
                assert (r.status_code, r.text) == (200, "null")
            # Every removal done (the user's folder, were it taken for the
            # server's, would be gone by then too).
            assert wait_until(lambda: set(os.listdir(root)) <= {".removing"})
            assert tree(users) == before, start
        finally:
            a.stop()


def test_a_file_named_removing_leaves_delete_working(api):
    (api.root / ".removing").write_bytes(b"mine")
    api.create("run")
    r = api.call("DELETE", "/acq", params={"name": "run"})
    assert (r.status_code, r.text) == (200, "null")
    assert wait_until(lambda: os.listdir(api.root) == [".removing"])
    assert (api.root / ".removing").read_bytes() == b"mine"


def test_the_name_removing_is_a_name_like_any_other(api):
    call = client(api)
    name = ".removing"
    assert (call("POST", "/acq", name=name).status_code, (api.root / name / "metadata.yml").exists()) == (200, True)
    r = call("GET", "/acq/show", name=name, path=1)
    assert (r.status_code, r.json()["path"]) == (200, str(api.root / name))
    assert call("PUT", "/acq/misc-data", data=b"cal", acquisition=name, type="readout_metadata").status_code == 200
    assert call("GET", "/acq/misc-data", acquisition=name, type="readout_metadata").content == b"cal"
    assert call("GET", "/acq/list").json() == {"acquisitions": [name]}
    assert call("PUT", "/acq/output", name=name).status_code == 200
    assert api.output() == name
    assert call("PUT", "/acq/output").status_code == 200
    assert call("PUT", "/acq/move", source_name=name, dest_name="plain").status_code == 200
    assert call("PUT", "/acq/move", source_name="plain", dest_name=name).status_code == 200
    assert call("DELETE", "/acq", name=name).status_code == 200
    assert wait_until(lambda: os.listdir(api.root) == [])


SERVE = r"""
import sys
sys.path.insert(0, sys.argv[1])
from test_routes_common import Api
api = Api(sys.argv[2])
print("port", api.server.address[1], flush=True)
sys.stdin.read()
api.stop()
"""


class ServerProcess:
    """A server in a process of its own, its output (log lines included) in a
    file: a process the test can stop and continue, or give other limits."""

    def __init__(self, root, tmp_path, preexec_fn=None):
        script = tmp_path / "serve.py"
        script.write_text(SERVE)
        self.log = tmp_path / f"server-{time.monotonic_ns()}.log"
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        with open(self.log, "w") as out:
            self.proc = subprocess.Popen([sys.executable, str(script), str(HERE), str(root)], stdin=subprocess.PIPE,
                                         stdout=out, stderr=subprocess.STDOUT, env=env, preexec_fn=preexec_fn)
        started = wait_until(lambda: self.port() or self.proc.poll() is not None, 30)
        assert started and self.proc.poll() is None, self.output()
        self.base = f"http://127.0.0.1:{self.port()}"
        self.session = requests.Session()
        self.session.trust_env = False

    def port(self):
        for line in self.output().splitlines():
            if line.startswith("port "):
                return int(line.split()[1])
        return None

    def output(self):
        return self.log.read_text(errors="replace")

    def call(self, method, path, **kwargs):
        return self.session.request(method, self.base + path, timeout=30, **kwargs)

    def stop(self):
        self.session.close()
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGCONT)
            self.proc.stdin.close()
            self.proc.wait(60)


def make_files(directory, count):
    for i in range(count):
        os.close(os.open(directory / str(i), os.O_CREAT | os.O_WRONLY, 0o644))


def test_a_removal_place_moved_out_and_swapped_for_a_link_is_left_alone(tmp_path):
    """With 10 large and 30 small acquisitions being removed, the removal
    folder is moved out of the root and a link to a folder outside put in
    its place half-way through (the server stopped meanwhile): nothing
    outside is deleted, the moved folder keeps what was left in it and the
    files a user put there, and later removals go on in a place of their
    own without touching it."""
    root = tmp_path / "root"
    root.mkdir()
    outside = tmp_path / "outside"
    outside.mkdir()
    names = [f"small{i}" for i in range(30)] + [f"large{i}" for i in range(10)]
    for name in names:
        (root / name).mkdir()
        (root / name / "metadata.yml").write_text(METADATA)
        make_files(root / name, 6000 if name.startswith("large") else 2)
    server = ServerProcess(root, tmp_path)

    def hidden():
        return [p for p in root.iterdir() if p.name.startswith(".") and not p.is_symlink()]

    def waiting(place):
        return [n for n in os.listdir(place) if n.isdigit()]

    try:
        for name in names:
            r = server.call("DELETE", "/acq", params={"name": name})
            assert (r.status_code, r.text) == (200, "null"), name
        # Half-way: some of the acquisitions gone, others still there.
        assert wait_until(lambda: sum(len(waiting(p)) for p in hidden()) < len(names), 60)
        os.kill(server.proc.pid, signal.SIGSTOP)
        place = max(hidden(), key=lambda p: len(waiting(p)))
        left = waiting(place)
        assert len(left) >= 2, left
        for n in set(left) | {str(i) for i in range(2 * len(names))}:
            (outside / n).mkdir(exist_ok=True)
            (outside / n / "metadata.yml").write_text(METADATA)
            make_files(outside / n, 3)
        before = tree(outside)
        aside = tmp_path / "aside"
        os.rename(place, aside)
        os.symlink(outside, place)
        (aside / "mine").write_bytes(b"user's")
        (aside / left[0] / "mine").write_bytes(b"user's too")
        os.kill(server.proc.pid, signal.SIGCONT)

        def lost():
            return [key for key in before if not os.path.lexists(outside / key)]

        # The server finds the place gone at its next entry.
        assert wait_until(lambda: "was moved out of the root" in server.output() or lost(), 60), server.output()
        assert not lost(), f"{len(lost())} entries outside the root deleted"
        assert tree(outside) == before
        kept = tree(aside)
        assert kept["mine"] == b"user's" and kept[os.path.join(left[0], "mine")] == b"user's too"
        # At most the deletion under way when it moved went on.
        assert len(waiting(aside)) >= len(left) - 1
        assert os.path.islink(place)
        # Removals go on, in a place of their own.
        r = server.call("POST", "/acq", params={"name": "later"}, json={"metadata": METADATA})
        assert r.status_code == 200
        assert server.call("DELETE", "/acq", params={"name": "later"}).status_code == 200
        assert wait_until(lambda: not (root / "later").exists() and not hidden())
        assert tree(aside) == kept
        assert tree(outside) == before
    finally:
        server.stop()


def low_file_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))


def make_deep_tree(directory, depth, data=b""):
    """`depth` nested directories below `directory`, a file holding `data`
    every 100 levels, made through descriptors (the path would pass
    PATH_MAX). The bytes of all the files."""
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    files = 0
    try:
        for level in range(depth):
            os.mkdir("d", dir_fd=fd)
            if level % 100 == 0:
                f = os.open("f", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd)
                os.write(f, data)
                os.close(f)
                files += 1
            inner = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
    finally:
        os.close(fd)
    return files * len(data)


def test_a_deep_tree_is_removed_under_a_low_descriptor_limit(tmp_path):
    """A 1,500-level tree removed by a server limited to 1,024 descriptors
    (set in its own process) goes whole, with no error."""
    root = tmp_path / "root"
    root.mkdir()
    (root / "deep").mkdir()
    (root / "deep" / "metadata.yml").write_text(METADATA)
    make_deep_tree(root / "deep", 1500)
    server = ServerProcess(root, tmp_path, preexec_fn=low_file_limit)
    try:
        r = server.call("DELETE", "/acq", params={"name": "deep"})
        assert (r.status_code, r.text) == (200, "null")
        assert wait_until(lambda: os.listdir(root) == [], 60), os.listdir(root)
    finally:
        server.stop()
        # A tree left behind is deeper than pytest's own clean-up can go.
        subprocess.run(["rm", "-rf", "--", str(root)], check=False)
    assert "Could not delete" not in server.output()


def test_a_deep_chain_is_sized_exactly_and_the_server_lives(tmp_path):
    """A chain of 20,000 folders in an acquisition, also reached through a
    link of the root: show, show-all and debug-info give its exact size
    from a server limited to 1,024 descriptors, which lives on and then
    removes it."""
    root = tmp_path / "root"
    (root / "deep").mkdir(parents=True)
    (root / "deep" / "metadata.yml").write_text(METADATA)
    size = len(METADATA.encode()) + make_deep_tree(root / "deep", 20000, b"sized")
    os.symlink(root / "deep", root / "via_link")
    server = ServerProcess(root, tmp_path, preexec_fn=low_file_limit)
    try:
        for name in ["deep", "via_link"]:
            r = server.call("GET", "/acq/show", params={"name": name, "total_size": 1})
            assert (r.status_code, r.json()["total_size"]) == (200, size), (name, r.text)
        r = server.call("GET", "/acq/show-all", params={"total_size": 1})
        assert r.status_code == 200, r.text
        assert {name: details["total_size"] for name, details in r.json().items()} == {"deep": size, "via_link": size}
        r = server.call("GET", "/server/debug-info")
        assert (r.status_code, r.json()["disk_usage"]) == (200, 2 * size)
        assert server.proc.poll() is None
        r = server.call("DELETE", "/acq", params={"name": "deep"})
        assert (r.status_code, r.text) == (200, "null")
        # Each folder of the chain is checked to be still in the removal
        # folder before anything in it goes: a second or so, on a loaded host
        # under AddressSanitizer many more.
        assert wait_until(lambda: os.listdir(root) == ["via_link"], 240), os.listdir(root)
    finally:
        server.stop()
        subprocess.run(["rm", "-rf", "--", str(root)], check=False)


# A chain of folders for a script of run_on_own_tmpfs: `depth` levels below
# `directory`, made through descriptors (the path would pass PATH_MAX).
MAKE_CHAIN = r"""
def make_chain(directory, depth):
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(depth):
        os.mkdir("d", dir_fd=fd)
        inner = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = inner
    os.close(fd)
"""

STOP_MID_REMOVAL = TMPFS_SERVER + MAKE_CHAIN + r"""
import time
api.create("deep")
make_chain(root / "deep", 30000)
result = {"status": api.call("DELETE", "/acq", params={"name": "deep"}).status_code}
started = time.monotonic()
api.stop()
api.server = None  # the Server's release, as at the end of a program
result["released"] = time.monotonic() - started
result["left"] = [p.name for p in root.iterdir()]
again = Api(root)
result["gone"] = wait_until(lambda: not list(root.iterdir()), 240)
again.stop()
pathlib.Path(sys.argv[3]).write_text(json.dumps(result))
"""


def test_a_stop_during_the_removal_of_a_deep_chain_leaves_the_rest_to_the_next_start(tmp_path):
    """Right after DELETE of an acquisition holding a chain of 30,000
    folders, stop() and the Server's release come back promptly (they do not
    wait for the removal: tens of seconds before), the removal folder is
    left with the rest, and the next start removes it (a tmpfs of its own,
    in a private mount namespace)."""
    result, output = run_on_own_tmpfs(tmp_path, STOP_MID_REMOVAL, "size=16m,nr_inodes=100k", 900)
    assert result["status"] == 200
    # Removing 30,000 folders takes more than the instant between the answer
    # and the stop: the removal was under way.
    assert [name for name in result["left"] if name.startswith(PLACE_PREFIX)], result["left"]
    assert result["released"] < 20, result["released"]
    assert result["gone"], output[-3000:]
    assert "Could not delete" not in output, output[-3000:]


OUTPUT_ON_A_FULL_DISK = TMPFS_SERVER + MAKE_CHAIN + r"""
api.create("run")
api.create("next")
make_chain(root / "run", 20000)
assert api.call("PUT", "/acq/output", params={"name": "run"}).status_code == 200
fill(root / "run" / "filler")
result = {"full": os.statvfs(mount).f_bavail}
r = api.call("DELETE", "/acq", params={"name": "run"})
result["delete"] = [r.status_code, r.text]
r = api.call("PUT", "/acq/output", params={"name": "next"})
result["next"] = [r.status_code, r.text, api.output()]
result["settled"] = wait_until(lambda: os.listdir(root) == ["next"], 240)
result["root"] = sorted(os.listdir(root))
""" + TMPFS_RESULT

# The disk full; and also too full for a removal folder however much the
# deletion frees (a rename into it fails for want of space, as on ext4).
FULL_DISKS = {
    "full": {},
    "no room for a removal folder at all": {"VUMI_FAULT_RENAME_INTO": PLACE_PREFIX},
}


@pytest.mark.parametrize("case", FULL_DISKS)
def test_the_output_holding_a_deep_chain_is_deleted_on_a_full_disk_and_the_storage_worker_answers(tmp_path, case):
    """DELETE of the output acquisition, a chain of 20,000 folders inside it,
    on a full disk: it is removed in the request for at most a few seconds
    and answered 200 (not the storage worker's 408), the worker answers the
    next output switch, and the rest goes in the background (a tmpfs of its
    own, in a private mount namespace)."""
    result, output = run_on_own_tmpfs(tmp_path, OUTPUT_ON_A_FULL_DISK, "size=8m,nr_inodes=40k", 600,
                                      faults=FULL_DISKS[case])
    assert result["full"] == 0
    assert result["delete"] == [200, "null"], output[-3000:]
    assert result["next"] == [200, "null", "next"], output[-3000:]
    assert result["settled"], result["root"]
    assert "deleting it at once" in output, output[-3000:]
    assert "Could not delete" not in output, output[-3000:]


# A removal place's marker, as the server writes it (root_names.cpp).
MARKER = (".vumi-removal-place", "Acquisitions the server is deleting; this folder goes once they are gone.\n")


def test_many_places_left_at_start_go_and_the_server_keeps_answering(tmp_path):
    """1,500 removal places left by interrupted runs, a server limited to
    1,024 descriptors: it empties them a few at a time, all go with no
    error, and it answers meanwhile and after."""
    root = tmp_path / "root"
    root.mkdir()
    for i in range(1500):
        place = root / f"{PLACE_PREFIX}{i:06d}"
        (place / "0" / "sub").mkdir(parents=True)
        (place / MARKER[0]).write_text(MARKER[1])
        (place / "0" / "metadata.yml").write_text(METADATA)
        (place / "0" / "sub" / "f").write_bytes(b"x")
    (root / "kept").mkdir()
    (root / "kept" / "metadata.yml").write_text(METADATA)
    server = ServerProcess(root, tmp_path, preexec_fn=low_file_limit)
    try:
        answers = []
        assert wait_until(lambda: answers.append(server.call("GET", "/acq/list").status_code)
                          or not removal_places(root), 120), len(removal_places(root))
        answers += [server.call("GET", "/acq/list").status_code for _ in range(20)]
        assert set(answers) == {200}
        assert server.call("GET", "/acq/list").json() == {"acquisitions": ["kept"]}
        assert server.proc.poll() is None
    finally:
        server.stop()
    assert "ERROR" not in server.output()


FAILED_REMOVAL = r"""
import json, pathlib, subprocess, sys
sys.path.insert(0, sys.argv[1])
from test_routes_common import Api, wait_until
root = pathlib.Path(sys.argv[2]) / "root"
root.mkdir()
result = {}
api = Api(root)
api.create("run")
(root / "run" / "sub").mkdir()
(root / "run" / "sub" / "f").write_bytes(b"x")
mount = root / "run" / "mnt"
mount.mkdir()
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mount)], check=True)
(mount / "theirs").write_bytes(b"kept")
result["delete"] = api.call("DELETE", "/acq", params={"name": "run"}).status_code
def hidden():
    return [p for p in root.iterdir() if p.name.startswith(".")]
def left():
    # None while the server is still deleting under the walk.
    places = hidden()
    if len(places) != 1:
        return None
    try:
        return [str(p.relative_to(places[0])) for p in sorted(places[0].rglob("*"))]
    except FileNotFoundError:
        return None
# Settled: what could be deleted is gone; the mount, never entered, stays.
result["settled"] = wait_until(lambda: (now := left()) is not None and "0/sub" not in now, 120)
result["left"] = left()
place = hidden()[0] if hidden() else root
result["mount"] = str(place / "0" / "mnt")
result["theirs"] = (place / "0" / "mnt" / "theirs").exists()
result["listed"] = api.call("GET", "/acq/list").json()
api.stop()
subprocess.run(["umount", result["mount"]])
again = Api(root)
result["finished"] = wait_until(lambda: not list(root.iterdir()), 120)
again.stop()
pathlib.Path(sys.argv[3]).write_text(json.dumps(result))
"""


def test_a_removal_that_fails_is_logged_and_finished_at_the_next_start(tmp_path):
    """A file system mounted inside a removed acquisition is never entered:
    its removal fails, is logged at ERROR with the path, stays out of every
    listing, and the next start (once it is unmounted) finishes it (a tmpfs
    of its own, in a private mount namespace)."""
    result, output = run_on_own_tmpfs(tmp_path, FAILED_REMOVAL, "size=64m", 300)
    assert result["delete"] == 200
    assert result["settled"], result
    assert result["left"] == [".vumi-removal-place", "0", "0/mnt", "0/mnt/theirs"]
    assert result["theirs"]
    assert result["listed"] == {"acquisitions": []}
    errors = [line for line in output.splitlines() if "ERROR" in line and "Could not delete" in line]
    assert len(errors) == 1 and result["mount"] in errors[0], output[-3000:]
    assert result["finished"]


RACE_NAMES = [f"r{i}" for i in range(8)]
# What the racing clients send, and how often.
RACE_MIX = {"create": 4, "delete": 3, "move": 3, "show": 4, "show-all": 3, "misc-data": 3, "output": 1}


def name_races(api, seconds, clients=24, names=RACE_NAMES):
    """`clients` clients send the requests of RACE_MIX on `names` for
    `seconds`. The count of each (kind, status); every show-all answer is
    checked to hold only names of the race (and the board's "stream")."""
    statuses = {}
    strays = []
    lock = threading.Lock()
    deadline = time.monotonic() + seconds
    kinds, weights = list(RACE_MIX), list(RACE_MIX.values())

    def run(seed):
        call, rng = client(api), random.Random(seed)
        while time.monotonic() < deadline:
            kind, name = rng.choices(kinds, weights)[0], rng.choice(names)
            if kind == "create":
                r = call("POST", "/acq", name=name)
            elif kind == "delete":
                r = call("DELETE", "/acq", name=name)
            elif kind == "move":
                r = call("PUT", "/acq/move", source_name=name, dest_name=rng.choice(names))
            elif kind == "show":
                r = call("GET", "/acq/show", name=name, metadata=1, len=1, chunk_count=1, total_size=1)
            elif kind == "show-all":
                r = call("GET", "/acq/show-all", metadata=1, len=1, chunk_count=1, total_size=1)
                if r.status_code == 200 and not set(r.json()) <= {*names, "stream"}:
                    strays.append(r.json())
            elif kind == "misc-data":
                r = call("PUT", "/acq/misc-data", data=b"c" * rng.randrange(1, 100000), acquisition=name,
                         type="pedestals_calibration")
            else:
                r = call("PUT", "/acq/output", name=name)
            with lock:
                statuses[kind, r.status_code] = statuses.get((kind, r.status_code), 0) + 1

    threads = [threading.Thread(target=run, args=(seed,)) for seed in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not strays, strays[:3]
    return statuses


def test_requests_racing_on_names_never_answer_500(api, board_factory):
    """24 clients on 8 names create, delete, move, show, list and write
    calibration files while a board streams into an output: no answer is a
    500, and once the race is over nothing is half-made."""
    board = board_factory("--events", "1000000000", "--rate", "2000", "--event-size", "200")
    api.connect(board)
    api.data_format()
    api.create("stream")
    assert api.call("PUT", "/acq/output", params={"name": "stream"}).status_code == 200
    start_stream(api)
    # The race runs while events are stored.
    assert wait_until(lambda: api.call("GET", "/acq/show", params={"name": "stream", "len": 1}).json()["len"] > 0)

    statuses = name_races(api, seconds=4)
    assert not {k: n for k, n in statuses.items() if k[1] >= 500}, statuses
    assert {kind for kind, status in statuses if status == 200} == set(RACE_MIX), statuses

    assert api.call("PUT", "/acq/output").status_code == 200
    # The race's removals end in the background, on the pool its other work
    # shares: a loaded machine (under the sanitizers) takes long.
    assert wait_until(lambda: not removal_places(api.root), 120), \
        [(p.name, [str(q.relative_to(p)) for q in p.rglob("*")][:20]) for p in removal_places(api.root)]
    for entry in api.root.iterdir():
        assert entry.is_dir() and (entry / "metadata.yml").is_file(), entry
    listed = api.call("GET", "/acq/list").json()["acquisitions"]
    assert sorted(listed) == sorted(e.name for e in api.root.iterdir())
    for name in listed:
        assert api.call("GET", "/acq/show", params={"name": name, "metadata": 1}).status_code == 200, name
    r = api.call("GET", "/acq/show-all", params={"len": 1})
    assert sorted(r.json()) == sorted(listed)
