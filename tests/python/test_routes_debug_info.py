"""GET /server/debug-info against a real server."""
import json
import os
import threading
import time

import requests

from test_routes_common import Api

SYSTEM_KEYS = ["name", "kernel_version", "os_version", "host_name", "disks", "cpus", "total_memory",
               "used_memory", "total_swap", "used_swap", "networks", "process", "up_time"]
PROCESS_KEYS = ["name", "memory", "cpu_usage", "disk_bytes_written", "disk_bytes_read", "run_time"]


def tree_size(path):
    """Sizes of every non-directory entry below `path`, links not followed."""
    total = 0
    with os.scandir(path) as entries:
        for entry in entries:
            if entry.is_dir(follow_symlinks=False):
                total += tree_size(entry.path)
            else:
                total += entry.stat(follow_symlinks=False).st_size
    return total


def root_usage(root):
    return sum(tree_size(e.path) for e in os.scandir(root)
               if e.is_dir() and os.path.lexists(os.path.join(e.path, "metadata.yml")))


def debug_info(api):
    r = api.call("GET", "/server/debug-info")
    assert r.status_code == 200, r.text
    assert r.headers["content-type"] == "application/json"
    return r.json()


def test_every_field_present(api):
    info = debug_info(api)
    assert list(info) == ["system", "disk_usage", "working_dir"]
    system = info["system"]
    assert list(system) == SYSTEM_KEYS
    assert list(system["process"]) == PROCESS_KEYS
    assert system["cpus"] and all(list(c) == ["name", "brand", "vendor_id", "usage", "frequency"]
                                  for c in system["cpus"])
    assert all(list(d) == ["name", "total_space", "available_space"] for d in system["disks"])
    assert all(list(n) == ["total_received", "total_transmitted"] for n in system["networks"].values())
    assert "lo" in system["networks"]
    assert system["kernel_version"] == os.uname().release
    assert system["host_name"] == os.uname().nodename
    assert system["process"]["memory"] > 0
    assert 0 < system["used_memory"] <= system["total_memory"]
    assert (info["disk_usage"], info["working_dir"]) == (0, str(api.root))


def test_disk_usage_is_the_acquisitions_on_disk(api):
    api.create("a")
    api.create("b")
    (api.root / "a" / "0.bin").write_bytes(b"x" * 1000)
    (api.root / "a" / "sub").mkdir()
    (api.root / "a" / "sub" / "f").write_bytes(b"y" * 333)
    (api.root / "b" / "pedestals_calibration").write_bytes(b"z" * 70000)
    os.symlink("/etc", api.root / "b" / "link")  # its own size, not the tree behind it
    (api.root / "not_an_acquisition").mkdir()
    (api.root / "not_an_acquisition" / "big").write_bytes(b"w" * 50000)
    (api.root / "loose_file").write_bytes(b"v" * 10)
    expected = root_usage(api.root)
    assert expected > 71333
    assert debug_info(api)["disk_usage"] == expected


def test_missing_root(tmp_path):
    a = Api(tmp_path / "missing")
    try:
        info = debug_info(a)
        assert (info["disk_usage"], info["working_dir"]) == (0, str(tmp_path / "missing"))
    finally:
        a.stop()


def test_takes_the_sampling_window_and_serves_get_only(api):
    start = time.monotonic()
    debug_info(api)
    assert time.monotonic() - start >= 0.2
    r = api.call("PUT", "/server/debug-info")
    assert r.status_code == 405


def test_cpu_usage_of_a_busy_thread(api):
    stop = threading.Event()
    spun = [0.0]

    def spin():
        while not stop.is_set():
            spun[0] = time.thread_time()

    busy = threading.Thread(target=spin)
    busy.start()
    try:
        # The machine may be shared: what the process really got around the
        # request is the yardstick, not a whole CPU.
        cpu0, wall0, spun0 = time.process_time(), time.monotonic(), spun[0]
        system = debug_info(api)["system"]
        cpu1, wall1, spun1 = time.process_time(), time.monotonic(), spun[0]
    finally:
        stop.set()
        busy.join()
    # The server's window of at least 0.2 s lies within the request: its CPU
    # time is at most the process's in the request, and at least the busy
    # thread's less what one thread can have used outside the window.
    window, wall, cpus = 0.2, wall1 - wall0, len(system["cpus"])
    most = 100 * (cpu1 - cpu0) / window / cpus
    least = 100 * max(0.0, spun1 - spun0 - (wall - window) - 0.001) / wall / cpus
    assert most > 0
    assert 0.999 * least <= system["process"]["cpu_usage"] <= 1.001 * most


def test_concurrent_requests_share_one_report(api):
    # Enough files that the walk is felt; every report carries the loopback
    # counters, which the HTTP traffic between two reports moves, so reports
    # built apart differ.
    api.create("a")
    for n in range(2000):
        (api.root / "a" / f"{n}.bin").write_bytes(b"x" * 10)
    clients = 24
    barrier = threading.Barrier(clients)
    bodies = [None] * clients

    def ask(i):
        s = requests.Session()
        s.trust_env = False
        barrier.wait()
        r = s.get(api.base + "/server/debug-info", timeout=30)
        assert r.status_code == 200, r.text
        bodies[i] = r.text
        s.close()

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(bodies)
    # Requests that arrive while a report is built get that report; a late
    # one may start the next.
    assert len(set(bodies)) <= 2
    usage = json.loads(bodies[0])["disk_usage"]
    assert usage == root_usage(api.root)

    # A report that has ended is not kept: the next request sees the root now.
    (api.root / "a" / "more.bin").write_bytes(b"y" * 1234)
    assert debug_info(api)["disk_usage"] == usage + 1234
