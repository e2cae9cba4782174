"""A fork at any moment leaves the child no lock that another thread of the
parent held: while two threads start, ask and stop two servers in a loop (and
so log lines), the main thread forks children at random moments; each child
makes a Server of its own, starts and stops it, and ends as a program ends.
None may hang: not at its first log line (the Server's warning that the D3XX
library could not be loaded), not in its calls, not at its end. Every child's
log lines reach a log file named by its own process id.

The program runs in a child process of the test, with a generous limit on
it; inside, each forked child gets a generous limit of its own and is
counted as hung (then killed) when it outlives it."""
import json
import os
import pathlib
import subprocess
import sys

import zederid_or  # noqa: F401
from test_server_fork import not_under_the_sanitizer

MODULES_DIR = str(pathlib.Path(zederid_or.__file__).resolve().parent)

FORKS = 300
CHILD_LIMIT = 60  # seconds; a child's start and stop take a fraction of one

PROGRAM = f"""
import json, os, random, signal, sys, threading, time
sys.path.insert(0, {MODULES_DIR!r})
import zederid_or
out = sys.argv[1]
forks, child_limit = {FORKS}, {CHILD_LIMIT}

servers = [zederid_or.Server(("127.0.0.1", 0), out) for _ in range(2)]
# Both started once before the first fork: the process's one-time set-ups
# are done by then.
for server in servers:
    server.start()
    server.stop()
stop = threading.Event()
cycles, refused = [0, 0], [0, 0]
def cycle(i):
    while not stop.is_set():
        try:
            servers[i].start()
        except OSError:
            # The port held by a child made at the wrong moment: another
            # fault than the one this test is about.
            refused[i] += 1
        servers[i].is_running()
        servers[i].stop()
        cycles[i] += 1
threads = [threading.Thread(target=cycle, args=(i,)) for i in range(2)]
for t in threads:
    t.start()

alive = {{}}  # pid -> deadline
hung, failed, unresponsive, children = [], [], [], []
def reap(block_until=None):
    while alive:
        for pid, deadline in list(alive.items()):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                del alive[pid]
                code = os.waitstatus_to_exitcode(status)
                if code == 3:
                    unresponsive.append(pid)
                elif code != 0:
                    failed.append(code)
            elif time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                del alive[pid]
                hung.append(pid)
        if block_until is None or len(alive) < block_until:
            return
        time.sleep(0.005)

for n in range(forks):
    time.sleep(random.uniform(0, 0.02))
    pid = os.fork()
    if pid == 0:
        server = zederid_or.Server(("127.0.0.1", 0), out)
        try:
            server.start()
        except TimeoutError:
            # Not answered within its second on a loaded machine: no lock.
            server.stop()
            sys.exit(3)
        server.stop()
        sys.exit(0)
    children.append(pid)
    alive[pid] = time.monotonic() + child_limit
    reap(block_until=8)  # at most 8 alive at once
stop.set()
for t in threads:
    t.join()
while alive:
    reap()
    time.sleep(0.05)
print("RESULT " + json.dumps({{"forks": forks, "hung": len(hung), "failed": failed,
                              "unresponsive": len(unresponsive), "cycles": cycles,
                              "refused": refused, "children": children}}), flush=True)
"""


@not_under_the_sanitizer
def test_forked_children_never_wait_for_a_lock_of_the_parents_threads(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    data = tmp_path / "data"
    env = dict(os.environ, XDG_DATA_HOME=str(data))
    log = tmp_path / "out"
    with open(log, "w") as out:
        proc = subprocess.Popen([sys.executable, "-c", PROGRAM, str(root)], env=env, stdout=out,
                                stderr=subprocess.STDOUT, text=True)
        try:
            proc.wait(FORKS * 2 + CHILD_LIMIT * 4)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    text = log.read_text(errors="replace")
    results = [line[len("RESULT "):] for line in text.splitlines() if line.startswith("RESULT ")]
    assert proc.returncode == 0 and results, text[-4000:]
    outcome = json.loads(results[0])
    assert outcome["hung"] == 0, {k: v for k, v in outcome.items() if k != "children"}
    assert outcome["failed"] == [], outcome["failed"]
    assert min(outcome["cycles"]) > 0, outcome["cycles"]
    # Each child's warning is in a file of its own, named by its process id.
    logs = data / "Vumitek" / "logs"
    warning = "The D3XX library could not be loaded"
    without = [pid for pid in outcome["children"]
               if not any(warning in f.read_text(errors="replace") for f in logs.glob(f"proc {pid}.*"))]
    assert without == [], f"{len(without)} of {FORKS} children have no log file with their warning"
