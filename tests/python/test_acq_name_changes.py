"""Changes of acquisition names (PUT /acq/output, PUT /acq/move, POST and
DELETE /acq) racing each other from many clients, a move after shutdown, and
a DELETE of a large tree, against a real server."""
import json
import os
import pathlib
import random
import subprocess
import sys
import threading
import time

import requests

from test_routes_common import METADATA, Api, wait_until

HERE = pathlib.Path(__file__).resolve().parent


def client(api):
    session = requests.Session()
    session.trust_env = False

    def call(method, path, **params):
        return session.request(method, api.base + path, params=params, timeout=30,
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
    assert wait_until(lambda: not (api.root / ".removing").exists())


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
    started = time.monotonic()
    r = api.call("PUT", "/acq/move", params={"source_name": "run", "dest_name": "moved"})
    assert (r.status_code, r.text) == (200, "null")
    r = api.call("DELETE", "/acq", params={"name": "kept"})
    assert (r.status_code, r.text) == (200, "null")
    assert time.monotonic() - started < 1
    assert acquisitions(api.root) == ["moved"]


def test_leftovers_of_an_interrupted_removal_are_removed_at_start(tmp_path):
    root = tmp_path / "root"
    leftover = root / ".removing" / "3"
    (leftover / "sub").mkdir(parents=True)
    for i in range(100):
        (leftover / "sub" / str(i)).write_bytes(b"x" * 100)
    # Even looking like an acquisition, it is never listed.
    (root / ".removing" / "metadata.yml").write_text(METADATA)
    (leftover / "metadata.yml").write_text(METADATA)
    a = Api(root)
    try:
        assert wait_until(lambda: not (root / ".removing").exists())
        assert a.call("GET", "/acq/list").json() == {"acquisitions": []}
    finally:
        a.stop()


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
answers = []
while (root / ".removing").exists() or not answers:
    t = time.monotonic()
    listed = other.get(api.base + "/acq/list", timeout=30)
    shown = other.get(api.base + "/acq/show", params={"name": "other", "len": 1}, timeout=30)
    answers.append({"took": time.monotonic() - t, "status": [listed.status_code, shown.status_code],
                    "list": listed.json(), "removing": (root / ".removing").exists()})
    if time.monotonic() - started > 120:
        break
after = os.statvfs(root)
api.stop()
# A file, not standard output: the server's log lines go there too.
pathlib.Path(sys.argv[3]).write_text(json.dumps({"status": r.status_code, "took": took, "answers": answers,
                  "free": [before.f_bfree, full.f_bfree, after.f_bfree],
                  "inodes": [before.f_ffree, full.f_ffree, after.f_ffree],
                  "gone": not (root / ".removing").exists()}))
"""


def test_delete_of_a_large_tree_answers_at_once(tmp_path):
    """DELETE of an acquisition of 100,000 files answers within 100 ms, the
    other routes keep answering while its files go, and the space comes back
    (a tmpfs of its own, in a private mount namespace)."""
    mount = tmp_path / "mnt"
    mount.mkdir()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    preload = env.pop("LD_PRELOAD", None)
    inner = f"env LD_PRELOAD={preload} " if preload else ""
    script = tmp_path / "large_delete.py"
    script.write_text(LARGE_DELETE)
    result_file = tmp_path / "result.json"
    command = (f"mount -t tmpfs -o size=512m,nr_inodes=400k tmpfs {mount} && "
               f"exec {inner}{sys.executable} {script} {HERE} {mount} {result_file}")
    r = subprocess.run(["unshare", "-m", "sh", "-c", command], env=env, capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    result = json.loads(result_file.read_text())
    assert result["status"] == 200
    assert result["took"] < 0.1, result["took"]
    answers = result["answers"]
    assert all(a["status"] == [200, 200] and a["list"] == {"acquisitions": ["other"]} for a in answers)
    assert answers[0]["removing"], "the removal was over before the first request"
    assert max(a["took"] for a in answers if a["removing"]) < 1.0
    assert result["gone"]
    before, full, after = result["free"]
    assert full < before and after == before
    before, full, after = result["inodes"]
    assert full <= before - 100_000 and after == before
