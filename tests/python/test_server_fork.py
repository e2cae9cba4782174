"""A fork of a program whose servers run (a worker made by `os.fork()`, as
`multiprocessing` makes them): a Ctrl-C that the child receives stops the
child's own servers only, and a child made at any moment keeps no socket of
the parent's servers, so that the parent's next start binds its port.

Each case is a whole program in a child process of the test, with a
generous limit on it: a hang is a fault too."""
import json
import os
import socket
import subprocess
import sys

import pytest

from test_server_lifetime import MODULES_DIR, result_of, run_behind_a_slow_disk
from test_server_signals_exit_fork import ended

EVENTS = 20_000

# The parent records EVENTS of 1,000 bytes at 10,000 a second into "run"
# (beside the slow disk's folder: at full speed) and forks while they
# arrive. The child, with or without a server of its own, sends itself
# Ctrl-C and reports what it saw, then ends; the parent records on.
CTRL_C_IN_A_CHILD = f"""
import json, os, signal, socket, sys, time
import vumiacq, zederid_or
from test_routes_common import Api, SimBoard, wait_until
from test_storage_faults import settled, start_stream

root, case = sys.argv[1], sys.argv[2]
signal.signal(signal.SIGINT, signal.default_int_handler)
board = SimBoard("--events", "{EVENTS}", "--rate", "10000", "--event-size", "1000")
print("READY", flush=True)
sys.stdin.readline()  # our turn to start
api = Api(root)
print("STARTED", flush=True)
api.connect(board)
api.data_format()
api.create("run")
assert api.call("PUT", "/acq/output", params={{"name": "run"}}).status_code == 200
start_stream(api)
port = api.server.address[1]

def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return False
    except OSError:
        return True

pid = os.fork()
if pid == 0:
    report = {{}}
    try:
        if case == "with a server of its own":
            own = zederid_or.Server(("127.0.0.1", 0), root + "/child")
            own.start()
            own_port = own.address[1]
            report["own server serving before"] = not refused(own_port)
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(30)
        report["raised"] = "nothing"
    except KeyboardInterrupt:
        report["raised"] = "KeyboardInterrupt"
    if case == "with a server of its own":
        # Its drain is the server's own work: seconds on a loaded machine.
        report["own server refuses after"] = wait_until(lambda: refused(own_port), limit=30)
    print("CHILD " + json.dumps(report), flush=True)
    os._exit(0)
deadline = time.monotonic() + 120
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        child = os.waitstatus_to_exitcode(status)
        break
    if time.monotonic() > deadline:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        child = "hung"
        break
    time.sleep(0.05)
streamed = board.wait_streamed(limit=120)
try:
    settled(api)
    answer = api.call("GET", "/acq/list").status_code
except OSError as error:  # the server stopped
    answer = type(error).__name__
api.stop()
print("RESULT " + json.dumps({{"child": child, "streamed": streamed, "GET /acq/list": answer,
                              "stored": len(vumiacq.Acquisition(root + "/run"))}}), flush=True)
board.close()
"""

CHILD_CASES = ["without a server", "with a server of its own"]


@pytest.fixture(scope="module")
def ctrl_c_runs(tmp_path_factory):
    """Both cases side by side: case -> (root, output)."""
    tmp_path = tmp_path_factory.mktemp("ctrl_c")
    outputs = run_behind_a_slow_disk(tmp_path, CTRL_C_IN_A_CHILD, CHILD_CASES, limit=300)
    return dict(zip(CHILD_CASES, outputs))


@pytest.mark.parametrize("case", CHILD_CASES)
def test_a_childs_ctrl_c_stops_its_own_servers_only(ctrl_c_runs, case):
    from test_storage_faults import board_events, stored
    root, out = ctrl_c_runs[case]
    assert ended(out) == 0, out[-4000:]
    children = [json.loads(line[len("CHILD "):]) for line in out.splitlines() if line.startswith("CHILD ")]
    expected = {"raised": "KeyboardInterrupt"}
    if case == "with a server of its own":
        expected.update({"own server serving before": True, "own server refuses after": True})
    assert children == [expected], out[-4000:]
    # The parent's server never heard of it: it serves on and stores every event.
    assert result_of(out) == {"child": 0, "streamed": EVENTS, "GET /acq/list": 200, "stored": EVENTS}, out[-4000:]
    assert stored(root / "run") == board_events(EVENTS, 1000)


# A thread starts and stops one server on one port, over and over, while the
# main thread forks children at random moments. Each child lives 50 ms,
# then looks at every descriptor it holds for a TCP socket whose local end
# is on the port, and ends with what it found as its status.
FORKS = 500
HELD = {1: "listening", 2: "bound", 3: "connected"}
FORKS_DURING_STARTS = """
import json, os, random, signal, socket, sys, threading, time
sys.path.insert(0, {modules!r})
import zederid_or
root, port, forks = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
server = zederid_or.Server(("127.0.0.1", port), root)

def held_on(port):
    found = 0
    for name in os.listdir("/proc/self/fd"):
        try:
            s = socket.socket(fileno=os.dup(int(name)))
        except OSError:
            continue
        try:
            if s.type == socket.SOCK_STREAM and s.family in (socket.AF_INET, socket.AF_INET6) \\
                    and s.getsockname()[1] == port:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN):
                    found = max(found, 1)
                else:
                    try:
                        s.getpeername()
                        found = max(found, 3)
                    except OSError:
                        found = max(found, 2)
        except OSError:
            pass
        finally:
            s.close()
    return found

cycles, failures, done = 0, [], False
def cycle():
    global cycles
    while not done:
        try:
            server.start()
        except OSError as error:
            failures.append(str(error))
        server.stop()
        cycles += 1
cycler = threading.Thread(target=cycle)
cycler.start()

children, outcomes = {{}}, {{}}
# A child still there after 60 s has hung: it is killed, and counted so.
def reap():
    for pid, born in list(children.items()):
        hung = time.monotonic() - born > 60
        if hung:
            os.kill(pid, signal.SIGKILL)
        done_pid, status = os.waitpid(pid, 0 if hung else os.WNOHANG)
        if done_pid:
            code = "hung" if hung else os.waitstatus_to_exitcode(status)
            outcomes[code] = outcomes.get(code, 0) + 1
            del children[pid]

random.seed(int(sys.argv[4]))
for _ in range(forks):
    time.sleep(random.uniform(0, 0.02))
    pid = os.fork()
    if pid == 0:
        time.sleep(0.05)
        os._exit(held_on(port))
    children[pid] = time.monotonic()
    reap()
done = True
cycler.join()
while children:
    reap()
    time.sleep(0.01)
print("RESULT " + json.dumps({{"cycles": cycles, "failures": failures[:5], "failed": len(failures),
                              "children": {{str(k): v for k, v in sorted(outcomes.items(), key=str)}}}}), flush=True)
"""


# The sanitizer's allocator takes none of its locks across a fork: a child
# that allocates while a thread of the parent did hangs inside it, whatever
# the program does. The fork races run on the normal build.
not_under_the_sanitizer = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                             reason="the sanitizer's allocator is not fork-safe")


@not_under_the_sanitizer
def test_no_child_forked_at_any_moment_keeps_a_socket_of_the_parent(tmp_path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    script = FORKS_DURING_STARTS.format(modules=MODULES_DIR)
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"))
    proc = subprocess.run([sys.executable, "-c", script, str(tmp_path), str(port), str(FORKS), "53"], env=env,
                          capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, proc.stderr[-4000:]
    outcome = result_of(proc.stdout)
    # Every child ended, holding nothing on the port (status 0).
    held = {HELD.get(int(code), code) if code.lstrip("-").isdigit() else code: count
            for code, count in outcome["children"].items() if code != "0"}
    assert held == {} and outcome["children"].get("0") == FORKS, outcome
    # The starts raced the forks, and each bound its port.
    assert outcome["failed"] == 0, outcome
    assert outcome["cycles"] >= 20, outcome
