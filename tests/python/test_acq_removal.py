"""Removals of deep trees against a real server, each in a private mount
namespace on a tmpfs or a file system image of its own: on a full disk a
chain deleted after its 200 really goes; whatever a removal leaves at a
stop, whichever road it took, goes at the next start under every plain name
and the name never shows again, but a folder the user made under that name
since stays, on file systems without birth time too; and, in a user
namespace with lowered inotify limits, a removal holds a small share of the
user's watches and stays inside what it removes without them."""

import json
import subprocess

import pytest

from namespaces import tool_env
from test_routes_common import METADATA
from test_acq_name_changes import (MAKE_CHAIN, MOVED_MID_REMOVAL, PLACE_PREFIX, TMPFS_RESULT, TMPFS_SERVER, run_mounted,
                                   run_on_own_tmpfs)


# Takes what is left of the tmpfs: every inode (empty files in a folder of
# its own, outside the root), or every block.
TAKE = r"""
def take(what):
    if what == "inodes":
        (mount / "taken").mkdir()
        i = 0
        try:
            while True:
                os.close(os.open(mount / "taken" / str(i), os.O_CREAT | os.O_WRONLY, 0o644))
                i += 1
        except OSError:
            pass
    elif what == "blocks":
        fill(mount / "taken")
"""

# DELETE of "run", a chain of DEPTH folders, on a disk TAKE made full; the
# root is looked at (and listed) until only "other" is left.
FULL_DISK_DEEP = TMPFS_SERVER + MAKE_CHAIN + TAKE + r"""
api.create("other")
api.create("run")
make_chain(root / "run", int(os.environ["DEPTH"]))
take(os.environ["TAKE"])
result = {"free": [os.statvfs(mount).f_ffree, os.statvfs(mount).f_bavail]}
r = api.call("DELETE", "/acq", params={"name": "run"})
result["delete"] = [r.status_code, r.text]
shown = set()
def settled():
    shown.update(api.call("GET", "/acq/list").json()["acquisitions"])
    return sorted(os.listdir(root)) == ["other"]
result["settled"] = wait_until(settled, float(os.environ["GUARD"]), 0.2)
result["root"] = sorted(os.listdir(root))
result["shown"] = sorted(shown)
result["inodes after"] = os.statvfs(mount).f_ffree
""" + TMPFS_RESULT

# Full disks on which the removal folder takes nothing: no inode left for it,
# or every rename into it failing for want of space (as on ext4, where it
# would have to grow) with no block left either.
FULL_DISKS = {
    "no inode left": ("inodes", None),
    "no room for a removal folder": ("blocks", {"VUMI_FAULT_RENAME_INTO": PLACE_PREFIX}),
}


@pytest.mark.parametrize("case", FULL_DISKS)
def test_a_deep_chain_deleted_on_a_full_disk_goes_after_its_answer(tmp_path, case):
    """DELETE of an acquisition holding a chain of 100,000 folders on a full
    disk answers 200 and the chain goes, every folder of it, its name never
    listed meanwhile: the deletion that outlasts the request goes on where it
    was (it began again from the top every 2 s, and a chain whose way down
    takes longer was never freed)."""
    take, faults = FULL_DISKS[case]
    result, output = run_on_own_tmpfs(tmp_path, FULL_DISK_DEEP, "size=8m,nr_inodes=101k", 900,
                                       {"DEPTH": "100000", "TAKE": take, "GUARD": "600"}, faults)
    assert result["free"][0 if take == "inodes" else 1] == 0, result["free"]
    assert result["delete"] == [200, "null"], output[-3000:]
    assert result["settled"], (result["root"], output[-3000:])
    assert result["shown"] == ["other"]
    assert result["inodes after"] > 100_000
    assert "deleting it at once" in output, output[-3000:]
    assert "Could not delete" not in output, output[-3000:]


# DELETE of "run", a chain of DEPTH folders; a stop WAIT seconds after its
# 200; what the root holds then; the next start, listed until only "other"
# is left.
STOP_AFTER_DELETE = TMPFS_SERVER + MAKE_CHAIN + TAKE + r"""
import time
api.create("other")
api.create("run")
make_chain(root / "run", int(os.environ["DEPTH"]))
take(os.environ["TAKE"])
r = api.call("DELETE", "/acq", params={"name": "run"})
result = {"delete": [r.status_code, r.text]}
if os.environ["WAIT"] == "placed":
    # Until what is left went into a removal folder.
    result["placed"] = wait_until(lambda: not (root / "run").exists() and
                                  any(p.name.startswith(".vumi-removing-") for p in root.iterdir()), 600)
else:
    time.sleep(float(os.environ["WAIT"]))
api.stop()
api.server = None
result["left"] = sorted(os.listdir(root))
again = Api(root)
shown = set()
def settled():
    shown.update(again.call("GET", "/acq/list").json()["acquisitions"])
    return sorted(os.listdir(root)) == ["other"]
result["settled"] = wait_until(settled, 600, 0.1)
result["root"] = sorted(os.listdir(root))
result["shown"] = sorted(shown)
from test_routes_common import METADATA
r = again.call("POST", "/acq", params={"name": "run"}, json={"metadata": METADATA})
result["made again"] = [r.status_code, r.text]
again.stop()
pathlib.Path(sys.argv[3]).write_text(json.dumps(result))
"""

# The roads a removal takes, as (depth, what is taken, the wait before the
# stop, faults): a deletion in the root that outlasts its request (every
# rename into a removal folder failing), stopped right after its answer or
# once it goes on in the background; and one on a disk with no inode left,
# stopped once its rest went into a removal folder (room made).
STOP_ROADS = {
    "in the request": (150_000, "", "0", {"VUMI_FAULT_RENAME_INTO": PLACE_PREFIX}),
    "in the background after it": (150_000, "", "3", {"VUMI_FAULT_RENAME_INTO": PLACE_PREFIX}),
    "no inode left, into a removal folder": (150_000, "inodes", "placed", None),
}


@pytest.mark.parametrize("road", STOP_ROADS)
def test_what_a_removal_leaves_at_a_stop_goes_at_the_next_start(tmp_path, road):
    """A stop right after DELETE's 200 (or a few seconds after it) leaves
    the rest of a deep chain; the next start deletes all of it and never
    lists the name, which is free again once it is gone (before, a deletion
    in the root itself stayed under its own name)."""
    depth, take, wait, faults = STOP_ROADS[road]
    result, output = run_on_own_tmpfs(tmp_path, STOP_AFTER_DELETE, "size=64m,nr_inodes=151k", 1200,
                                       {"DEPTH": str(depth), "TAKE": take, "WAIT": wait}, faults)
    assert result["delete"] == [200, "null"], output[-3000:]
    assert result.get("placed", True), result["left"]
    # The removal was still under way at the stop.
    assert result["left"] != ["other"], result["left"]
    assert result["settled"], (result["root"], output[-3000:])
    assert result["shown"] == ["other"]
    assert result["made again"] == [200, "null"]
    assert "Could not delete" not in output, output[-3000:]


# A chain of DEPTH folders removed while another inotify instance of the same
# user places (and takes back) a watch again and again.
WATCHES_LEFT = TMPFS_SERVER + MAKE_CHAIN + r"""
import ctypes, threading
libc = ctypes.CDLL(None, use_errno=True)
api.create("run")
make_chain(root / "run", int(os.environ["DEPTH"]))
tries = {"made": 0, "refused": 0}
done = threading.Event()
def other_program():
    fd = libc.inotify_init1(os.O_CLOEXEC)
    assert fd >= 0, ctypes.get_errno()
    while not done.is_set():
        wd = libc.inotify_add_watch(fd, str(mount).encode(), 0x00000fff)
        if wd < 0:
            tries["refused"] += 1
        else:
            tries["made"] += 1
            libc.inotify_rm_watch(fd, wd)
        done.wait(0.01)
    os.close(fd)
watcher = threading.Thread(target=other_program)
watcher.start()
r = api.call("DELETE", "/acq", params={"name": "run"})
result = {"delete": [r.status_code, r.text]}
result["settled"] = wait_until(lambda: not list(root.iterdir()), 600, 0.05)
done.set()
watcher.join()
result["tries"] = tries
result["root"] = sorted(os.listdir(root))
""" + TMPFS_RESULT


def test_a_deep_removal_leaves_the_users_watches_to_others(tmp_path):
    """With 1,000 inotify watches for the user, a 3,000-level chain is
    removed whole while another program of the same user places a watch at
    every try (before, the removal held one a level and took them all)."""
    result, output = run_on_own_tmpfs(tmp_path, WATCHES_LEFT, "size=16m", 900, {"DEPTH": "3000"},
                                       limits={"max_inotify_watches": 1000})
    assert result["delete"] == [200, "null"]
    assert result["settled"], result["root"]
    assert result["tries"]["made"] > 0 and result["tries"]["refused"] == 0, result["tries"]
    assert "Could not delete" not in output, output[-3000:]


# A folder at the bottom of a chain of DEPTH levels being emptied; its
# ancestor UP levels above moves out of the root after 1,000 of its files.
MOVED_DEEP = TMPFS_SERVER + r"""
api.create("run")
fd = os.open(root / "run", os.O_RDONLY | os.O_DIRECTORY)
for _ in range(int(os.environ["DEPTH"])):
    os.mkdir("d", dir_fd=fd)
    inner = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = inner
os.mkdir("emptied", dir_fd=fd)
for i in range(3000):
    os.close(os.open(f"emptied/{i}", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
os.close(fd)
result = {"status": api.call("DELETE", "/acq", params={"name": "run"}).status_code}
aside = mount / "aside"
result["moved"] = wait_until(aside.is_dir, 600)
# The stop waits for the walk's warning: one that came between the move and
# the walk's next look would end the walk before it looked.
logs = pathlib.Path(os.environ["XDG_DATA_HOME"]) / "Vumitek" / "logs"
def warned():
    return any("was moved away while being deleted" in log.read_text(errors="replace")
               for log in logs.glob(f"proc {os.getpid()}*"))
wait_until(warned, 120)
# A walk that lost its way up (the folder moved far above it) leaves the
# rest to the next start.
api.stop()
api.server = None
again = Api(root)
result["settled"] = wait_until(lambda: not list(root.iterdir()), 600)
again.stop()
# Too deep for pathlib's recursive glob.
def files_below(top):
    found, stack = [], [str(top)]
    while stack:
        for e in os.scandir(stack.pop()):
            if e.is_dir(follow_symlinks=False):
                stack.append(e.path)
            else:
                found.append(e.name)
    return sorted(found)
result["aside"] = files_below(aside) if aside.is_dir() else None
result["root"] = sorted(os.listdir(root))
pathlib.Path(sys.argv[3]).write_text(json.dumps(result))
"""

# Without inotify (no instance for the user), and with one watch to the
# removal's share (the top alone watched): each check climbs, the moved
# folder more than one climb's path of ".." above the one being emptied.
WITHOUT_WATCHES = {
    "no inotify instance": {"max_inotify_instances": 0},
    "an instance but no watch": {"max_inotify_watches": 0},
    "one watch to the removal's share": {"max_inotify_watches": 16},
}


# Where the folder moved lies, as (depth of the chain, levels above the
# folder being emptied): next to it, more than half a climb's path of ".."
# above it, and in a chain deeper than a climb's path, whose lower part is
# walked again from the top.
MOVED_WHERE = {
    "next to it": (1300, 0),
    "1,200 levels above": (1300, 1200),
    "in a chain walked again from the top": (3000, 100),
}


@pytest.mark.parametrize("limits", WITHOUT_WATCHES)
@pytest.mark.parametrize("where", MOVED_WHERE)
def test_without_watches_a_folder_moved_away_mid_removal_keeps_its_files(tmp_path, limits, where):
    """Without inotify watches, a folder moved out of the root while a
    folder at the bottom of a deep chain inside it is emptied keeps every
    file left at the move and one made after it, and the rest goes (by the
    next start, when the walk lost its way up)."""
    depth, up = MOVED_WHERE[where]
    faults = {"VUMI_FAULT_MOVE_DIR": "emptied", "VUMI_FAULT_MOVE_AFTER": "1000", "VUMI_FAULT_MOVE_UP": str(up),
              "VUMI_FAULT_MOVE_TO": "{mnt}/aside"}
    result, output = run_on_own_tmpfs(tmp_path, MOVED_DEEP, "size=16m", 900, {"DEPTH": str(depth)}, faults,
                                       WITHOUT_WATCHES[limits])
    assert result["status"] == 200 and result["moved"], "the folder was never moved"
    assert result["settled"] and result["root"] == [], result["root"]
    aside = result["aside"]
    assert "later" in aside and len(aside) == 2000 + 1, len(aside)
    assert "was moved away while being deleted" in output, output[-3000:]


@pytest.mark.parametrize("limits", WITHOUT_WATCHES)
def test_without_watches_the_moved_folder_tests_hold(tmp_path, limits):
    """The moved-folder case of test_acq_name_changes (its folder moved from
    above the one being emptied), without inotify watches."""
    faults = {"FULL": "0", "NEST": "inner", "VUMI_FAULT_MOVE_DIR": "inner", "VUMI_FAULT_MOVE_AFTER": "1000",
              "VUMI_FAULT_MOVE_TO": "{mnt}/aside", "VUMI_FAULT_MOVE_UP": "1"}
    result, output = run_on_own_tmpfs(tmp_path, MOVED_MID_REMOVAL, "size=8m,nr_inodes=20k", 300, None, faults,
                                       WITHOUT_WATCHES[limits])
    assert result["status"] == 200
    assert result["settled"] and result["root"] == [], result["root"]
    assert "later" in result["aside"] and len(result["aside"]) == 2000 + 1, len(result["aside"])
    assert "Could not delete" not in output, output[-3000:]


def run_on_own_image(tmp_path, script_text, mkfs, timeout, variables=None, faults=None):
    """As run_on_own_tmpfs, on a file system image of its own made by the
    command `mkfs` ("{image}" standing for the image) and mounted through a loop
    device in a private mount namespace (the loop device goes with it)."""
    image = tmp_path / "fs.img"
    tools = {**tool_env(), "PATH": "/usr/sbin:/sbin:/usr/bin:/bin"}
    made = subprocess.run([arg.format(image=image) for arg in mkfs], env=tools, capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    try:
        return run_mounted(tmp_path, script_text, f"mount -o loop {image} {{mnt}}", ["unshare", "-m"], timeout,
                           variables, faults)
    finally:
        image.unlink(missing_ok=True)


# For each name of NAMES: DELETE of an acquisition of that name holding a
# chain of DEPTH folders, every rename into a removal folder failing and
# every unlink slowed (the deletion outlasts its request), and a stop right
# after its 200; what the
# removal folders note then; with USER=1 the user removes what is left and
# makes a folder of that name of their own; the next start, until no removal
# folder is left.
STOPPED_AND_STARTED = TMPFS_SERVER + MAKE_CHAIN + r"""
import subprocess
from test_routes_common import METADATA
# The user's tools at their own pace.
tools = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
names = json.loads(os.environ["NAMES"])
user = os.environ["USER_FOLDER"] == "1"
result = {"births": subprocess.run(["stat", "-c", "%W", str(root)], capture_output=True, text=True).stdout.strip()}
api.create("other")
def places():
    return [p for p in root.iterdir() if p.name.startswith(".vumi-removing-")]
def depth_of(top):
    # The levels of the chain below `top`, 0 when it is gone.
    levels, fd = 0, os.open(top, os.O_RDONLY | os.O_DIRECTORY) if top.is_dir() else -1
    while fd >= 0:
        try:
            inner = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        except FileNotFoundError:
            inner = -1
        os.close(fd)
        fd, levels = inner, levels + (inner >= 0)
    return levels
cases = []
for name in names:
    case = {}
    api.create(name)
    make_chain(root / name, int(os.environ["DEPTH"]))
    r = api.call("DELETE", "/acq", params={"name": name})
    case["delete"] = [r.status_code, r.text]
    api.stop()
    api.server = None
    case["notes"] = [line for p in places()
                     for line in (p / ".vumi-removal-place").read_bytes().decode().splitlines()[1:]]
    case["left"] = (root / name).is_dir()
    case["levels left"] = depth_of(root / name)
    if user and case["left"]:
        inode = os.lstat(root / name).st_ino
        subprocess.run(["rm", "-rf", "--", str(root / name)], check=True, env=tools)
        (root / name).mkdir()
        (root / name / "metadata.yml").write_text(METADATA)
        (root / name / "mine").write_text("the user's own")
        case["same inode"] = os.lstat(root / name).st_ino == inode
    api = Api(root)
    case["settled"] = wait_until(lambda: not places(), 600, 0.1)
    case["root"] = sorted(os.listdir(root))
    case["levels after"] = depth_of(root / name)
    if user and (root / name).is_dir():
        case["kept"] = {p.name: p.read_text() for p in (root / name).iterdir()}
    # What the start did not delete goes, so the next name finds room.
    subprocess.run(["rm", "-rf", "--", str(root / name)], check=True, env=tools)
    cases.append(case)
result["cases"] = cases
""" + TMPFS_RESULT

# File systems without birth time: their folders are told apart by the
# inode's generation number.
MKE2FS = ["mke2fs", "-q", "-F", "-I", "128", "-N", "8192", "-b", "1024"]
NO_BIRTH_TIME = {
    "ext2, 128-byte inodes": [*MKE2FS, "-t", "ext2", "{image}", "16M"],
    "ext4, 128-byte inodes": [*MKE2FS, "-t", "ext4", "{image}", "16M"],
}
# Every rename into a removal folder fails for want of room; 2,000 unlinks
# take 4 s at least.
SLOW_AND_NO_ROOM = {"VUMI_FAULT_RENAME_INTO": PLACE_PREFIX, "VUMI_FAULT_UNLINK_PAUSE_US": "2000"}


@pytest.mark.parametrize("fs", NO_BIRTH_TIME)
def test_a_folder_made_under_a_noted_name_is_kept_at_the_next_start(tmp_path, fs):
    """On a file system without birth time, the user removes what a stop
    left of a deletion that outlasted its request and makes a folder of the
    same name of their own, which gets the freed inode number: the next
    start keeps it with its files (before, the inode number alone decided,
    and the start deleted it)."""
    result, output = run_on_own_image(tmp_path, STOPPED_AND_STARTED, NO_BIRTH_TIME[fs], 900,
                                      {"NAMES": json.dumps(["run"]), "DEPTH": "2000", "USER_FOLDER": "1"},
                                      SLOW_AND_NO_ROOM)
    assert result["births"] == "0", "the file system keeps birth times"
    [case] = result["cases"]
    assert case["delete"] == [200, "null"], output[-3000:]
    assert case["left"] and len(case["notes"]) == 1, case["notes"]
    assert case["same inode"], "the new folder got another inode number"
    assert case["settled"], case["root"]
    assert case["root"] == ["other", "run"]
    assert case["kept"] == {"metadata.yml": METADATA, "mine": "the user's own"}


# Plain names as a note keeps them: blanks before and after, the longest (255
# bytes, in one and in two bytes a character), and others than ASCII.
NOTED_NAMES = [" run", "run ", "  both  ", "l" * 255, "é" * 127 + "x", "Mesure été – 温度 ✓"]


@pytest.mark.parametrize("fs", NO_BIRTH_TIME)
def test_every_plain_name_noted_is_finished_at_the_next_start(tmp_path, fs):
    """What a stop leaves of a deletion that outlasted its request goes at
    the next start under every plain name, on a file system without birth
    time (before, a name that begins with a blank was read without it and
    its rest stayed for good)."""
    result, output = run_on_own_image(tmp_path, STOPPED_AND_STARTED, NO_BIRTH_TIME[fs], 1800,
                                      {"NAMES": json.dumps(NOTED_NAMES), "DEPTH": "2000", "USER_FOLDER": "0"},
                                      SLOW_AND_NO_ROOM)
    assert result["births"] == "0", "the file system keeps birth times"
    for name, case in zip(NOTED_NAMES, result["cases"], strict=True):
        assert case["delete"] == [200, "null"], (name, output[-3000:])
        assert case["left"], (name, "the deletion was over before the stop")
        assert [note.split(" ", 3)[3] for note in case["notes"]] == [name], case["notes"]
        assert case["settled"] and case["root"] == ["other"], (name, case["root"])
    assert "Could not delete" not in output, output[-3000:]


def test_without_birth_time_or_generation_what_a_stop_leaves_stays(tmp_path):
    """Where the file system tells neither a birth time nor a generation
    number (a tmpfs, which gives no generation, its statx telling no birth
    time, as NFSv3 and many FUSE file systems), nothing is noted: what a
    stop leaves of a deletion that outlasted its request stays under its
    name, logged, and the next start leaves it as it is."""
    faults = {**SLOW_AND_NO_ROOM, "VUMI_FAULT_NO_BIRTH_TIME": "1"}
    result, output = run_on_own_tmpfs(tmp_path, STOPPED_AND_STARTED, "size=16m", 600,
                                       {"NAMES": json.dumps(["run"]), "DEPTH": "2000", "USER_FOLDER": "0"}, faults)
    [case] = result["cases"]
    assert case["delete"] == [200, "null"], output[-3000:]
    assert case["left"] and case["notes"] == [], case["notes"]
    assert case["settled"] and case["root"] == ["other", "run"], case["root"]
    assert 0 < case["levels after"] == case["levels left"]
    assert "/root/run\": the server stopped first" in output, output[-3000:]
