"""A Server dropped in any state ends the process cleanly (run under the
sanitizer build too, where a use-after-free fails the child); a Server stopped
while its storage writer is behind a slow disk has closed its port, and
starts again at once on the same address once that writer has stored every
event it held; other Python threads run while start, stop and the release
wait for that writer, and Ctrl-C ends those waits of start and stop with
KeyboardInterrupt while the writer still stores every event."""
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import time

import pytest

import zederid_or  # noqa: E402

MODULES_DIR = str(pathlib.Path(zederid_or.__file__).resolve().parent)

PRELUDE = f"""
import sys, threading, socket
sys.path.insert(0, {MODULES_DIR!r})
import zederid_or
"""

CASES = {
    "del_started": """
        s = zederid_or.Server(("127.0.0.1", 0), OUT); s.start(); del s
    """,
    "exit_with_started": """
        s = zederid_or.Server(("127.0.0.1", 0), OUT); s.start()
    """,
    "del_after_stop": """
        s = zederid_or.Server(("127.0.0.1", 0), OUT); s.start(); s.stop(); del s
    """,
    "del_after_failed_bind": """
        taken = socket.socket(); taken.bind(("127.0.0.1", 0)); taken.listen()
        s = zederid_or.Server(("127.0.0.1", taken.getsockname()[1]), OUT)
        try:
            s.start()
        except OSError:
            pass
        else:
            raise SystemExit("bind should have failed")
        del s
    """,
    "del_with_requests_in_flight": """
        s = zederid_or.Server(("127.0.0.1", 0), OUT); s.start()
        host, port = s.address
        def hammer():
            for _ in range(200):
                try:
                    c = socket.create_connection((host, port), timeout=2)
                    c.sendall(b"GET /acq HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n")
                    c.recv(65536)
                    c.close()
                except OSError:
                    return
        threads = [threading.Thread(target=hammer, daemon=True) for _ in range(4)]
        for t in threads: t.start()
        # Half-sent requests too: a head that never ends.
        slow = socket.create_connection((host, port)); slow.sendall(b"GET /acq HTTP/1.1\\r\\n")
        del s
        for t in threads: t.join()
    """,
}


@pytest.mark.parametrize("name", list(CASES))
def test_dropped_server_exits_cleanly(name, tmp_path):
    script = PRELUDE + f"OUT = {str(tmp_path)!r}\n" + textwrap.dedent(CASES[name]) + "print('end')\n"
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert "end" in proc.stdout


# Each trial records EVENTS board events into an acquisition on a slow disk
# (tests/support/slow_write.c: every write there takes SLOW_US), stops its
# server as soon as the server has cut the stream into events, and starts it
# again at once: the writer then still has about 14 s of writing left, more
# than stop waits for it (5 s). The trials run side by side, each in a child
# process of its own with its own board; their servers start one after the
# other, once every child has loaded the modules, so that the first start's
# 1 s bound holds on a loaded machine.
TRIALS = 20
EVENTS = 4000
SLOW_US = 1_100_000
STOPPED_WRITING = "the storage writer goes on storing the events it holds"

# A child that records EVENTS from its own board into "slowrun" on the slow
# disk, once its turn to start has come; then `server` is its server, and a
# thread counts `ticks` every 10 ms.
RECORD = f"""
import json, os, signal, socket, sys, textwrap, threading, time
import vumiacq
from test_routes_common import Api, SimBoard
from test_storage_faults import settled, start_stream

root, case = sys.argv[1], sys.argv[2]
# Ctrl-C raises, also where this child was started with it ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
board = SimBoard("--events", "{EVENTS}", "--rate", "10000", "--event-size", "1000")
print("READY", flush=True)
sys.stdin.readline()  # our turn to start
api = Api(root)
print("STARTED", flush=True)
api.connect(board)
api.data_format()
api.create("slowrun")
assert api.call("PUT", "/acq/output", params={{"name": "slowrun"}}).status_code == 200
start_stream(api)
assert board.wait_streamed() == {EVENTS}
assert settled(api)
api.session.close()
server = api.server
del api
ticks = 0
def ticker():
    global ticks
    while True:
        time.sleep(0.01)
        ticks += 1
threading.Thread(target=ticker, daemon=True).start()
"""

STOP_THEN_START = RECORD + """
port = server.address[1]
server.stop()
try:
    socket.create_connection(("127.0.0.1", port), timeout=5).close()
    listener = "open"
except ConnectionRefusedError:
    listener = "closed"
try:
    server.start()
    started = "ok"
except OSError as error:
    started = str(error)
at_start = len(vumiacq.Acquisition(root + "/slowrun"))
server.stop()
after = len(vumiacq.Acquisition(root + "/slowrun"))
print("RESULT " + json.dumps({"listener": listener, "start": started, "stored at start": at_start,
                              "stored after the second stop": after}), flush=True)
board.close()
"""


def run_behind_a_slow_disk(tmp_path, script, cases, limit=180):
    """Runs `script` once per case (its argument) side by side, each in a child
    of its own with the slow disk under its root; lets them start their
    servers one after the other. Returns each case's root and output, which
    ends with "EXIT <code>", or with "HUNG" for a child still running after
    `limit` seconds (then killed)."""
    from test_routes_common import wait_until
    from test_storage_faults import SLOW_WRITE
    if not SLOW_WRITE.exists():
        pytest.fail(f"{SLOW_WRITE} is not built")
    tests = str(pathlib.Path(__file__).resolve().parent)
    preload = os.environ.get("LD_PRELOAD")
    children = []
    try:
        for i, case in enumerate(cases):
            root = tmp_path / str(i) / "root"
            root.mkdir(parents=True)
            env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / str(i) / "data"),
                       PYTHONPATH=os.pathsep.join([MODULES_DIR, tests]),
                       LD_PRELOAD=f"{preload}:{SLOW_WRITE}" if preload else str(SLOW_WRITE),
                       VUMI_SLOW_WRITE_PATH=str(root / "slow"), VUMI_SLOW_WRITE_US=str(SLOW_US))
            # The server logs to standard output: a file never blocks it.
            log = tmp_path / str(i) / "out"
            with open(log, "w") as out:
                proc = subprocess.Popen([sys.executable, "-c", script, str(root), case], env=env,
                                        stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT, text=True)
            children.append((root, proc, log))
        for root, proc, log in children:
            wait_until(lambda: "READY" in log.read_text() or proc.poll() is not None, limit=120)
            assert "READY" in log.read_text(), log.read_text()[-4000:]
        for root, proc, log in children:
            proc.stdin.write("start\n")
            proc.stdin.flush()
            wait_until(lambda: "STARTED" in log.read_text() or proc.poll() is not None, limit=60)
            assert "STARTED" in log.read_text(), log.read_text()[-4000:]
        outputs = []
        deadline = time.monotonic() + limit
        for root, proc, log in children:
            try:
                proc.wait(max(1.0, deadline - time.monotonic()))
                end = f"\nEXIT {proc.returncode}\n"
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                end = "\nHUNG\n"
            outputs.append((root, log.read_text() + end))
        return outputs
    finally:
        for _, proc, _ in children:
            if proc.poll() is None:
                proc.kill()
            proc.wait()


def result_of(out):
    results = [line[len("RESULT "):] for line in out.splitlines() if line.startswith("RESULT ")]
    assert results, out[-4000:]
    return json.loads(results[0])


def test_stop_then_start_at_once_behind_a_slow_disk(tmp_path):
    from test_storage_faults import board_events, stored
    outcomes = []
    runs = run_behind_a_slow_disk(tmp_path, STOP_THEN_START, [""] * TRIALS)
    for root, out in runs:
        outcome = result_of(out)
        outcome["stop said the writer goes on"] = STOPPED_WRITING in out
        outcomes.append(outcome)
    expected = {"listener": "closed", "start": "ok", "stored at start": EVENTS,
                "stored after the second stop": EVENTS, "stop said the writer goes on": True}
    failed = {i: outcome for i, outcome in enumerate(outcomes) if outcome != expected}
    assert not failed, failed
    events = board_events(EVENTS, 1000)
    for root, _ in runs:
        assert stored(root / "slowrun") == events


# Each case records as above and stops; stop then waits its 5 s for the
# writer, which has about 9 s of writing left after it. A thread that
# ticks every 10 ms counts its ticks during stop and during what the case
# calls next, while that waits for the writer: a call holding the
# interpreter lock lets it tick once at most.
WAITS = {
    "start": "server.start(); server.stop()",
    "del": "del server",
    # Two threads start at once: they take turns, and one server serves.
    "two starts": """
        other = threading.Thread(target=server.start); other.start()
        server.start(); other.join()
        serving = server.is_running()
        server.stop()
        assert serving
    """,
}
MIN_TICKS = 20


TICKS_THROUGH_WAITS = RECORD + """
before = ticks
server.stop()
during_stop = ticks - before
before = ticks
exec(textwrap.dedent(dict(WAITS)[case]))
during_next = ticks - before
print("RESULT " + json.dumps({"stop": during_stop, case: during_next,
                              "stored": len(vumiacq.Acquisition(root + "/slowrun"))}), flush=True)
board.close()
"""


def test_other_threads_run_while_the_server_waits_for_its_writer(tmp_path):
    from test_storage_faults import board_events, stored
    script = f"WAITS = {WAITS!r}\n" + TICKS_THROUGH_WAITS
    runs = run_behind_a_slow_disk(tmp_path, script, list(WAITS))
    outcomes = {}
    for case, (root, out) in zip(WAITS, runs):
        outcome = result_of(out)
        # The writer was behind when stop gave up on it.
        outcome["stop said the writer goes on"] = STOPPED_WRITING in out
        outcomes[case] = outcome
    for case, outcome in outcomes.items():
        assert outcome["stop said the writer goes on"], outcomes
        assert outcome["stop"] >= MIN_TICKS and outcome[case] >= MIN_TICKS, outcomes
        assert outcome["stored"] == EVENTS, outcomes
    events = board_events(EVENTS, 1000)
    for root, _ in runs:
        assert stored(root / "slowrun") == events


# Ctrl-C once the ticker has ticked 20 times during a wait for the writer
# (which has seconds of writing left then) ends the call with
# KeyboardInterrupt; what comes after finds the server in order, and every
# event is stored. A call that holds the interpreter lock keeps the ticker
# still: the Ctrl-C then comes after the call, outside the `try`.
CTRL_C = {
    # Interrupted: the writer is left as at a stop that gave up on it.
    "stop": ("server.stop()", "del server"),
    "start": ("server.stop(); server.start()", "server.start(); running = server.is_running(); server.stop()"),
}

CTRL_C_DURING_A_WAIT = RECORD + """
setup, then = CTRL_C[case]
*before, waits = setup.split("; ")
for call in before:
    eval(call)
def ctrl_c(since):
    while ticks < since + 20:
        time.sleep(0.01)
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=ctrl_c, args=(ticks,)).start()
try:
    eval(waits)
    raised = "nothing"
except KeyboardInterrupt:
    raised = "KeyboardInterrupt"
at_interrupt = len(vumiacq.Acquisition(root + "/slowrun"))
running = None
exec(then)
print("RESULT " + json.dumps({"raised": raised, "stored at the interrupt": at_interrupt, "running": running,
                              "stored": len(vumiacq.Acquisition(root + "/slowrun"))}), flush=True)
board.close()
"""


def test_ctrl_c_during_a_wait_for_the_writer_raises_and_every_event_is_stored(tmp_path):
    from test_storage_faults import board_events, stored
    script = f"CTRL_C = {CTRL_C!r}\n" + CTRL_C_DURING_A_WAIT
    runs = run_behind_a_slow_disk(tmp_path, script, list(CTRL_C))
    outcomes = {case: result_of(out) for case, (root, out) in zip(CTRL_C, runs)}
    for case, outcome in outcomes.items():
        assert outcome["raised"] == "KeyboardInterrupt", outcomes
        # Raised while the writer was still behind.
        assert outcome["stored at the interrupt"] < EVENTS, outcomes
        assert outcome["stored"] == EVENTS, outcomes
    assert outcomes["start"]["running"] is True, outcomes
    events = board_events(EVENTS, 1000)
    for root, _ in runs:
        assert stored(root / "slowrun") == events
