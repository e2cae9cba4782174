"""A Server's calls meet the rest of a Python program: a signal handler that
calls the server while a call of the same thread waits, the end of the
program with daemon threads inside calls, Ctrl-C at any moment of start(),
and a fork. None of them hangs, aborts or loses an event.

Each case is a child process recording from its own simulated board onto a
slow disk (test_server_lifetime.py's set-up): its storage writer has seconds
of writing left when the case begins. Every stored event is counted once the
child has ended; a child still running after a generous limit has hung."""
import json
import os
import re
import socket
import subprocess
import sys

import pytest

from test_server_lifetime import EVENTS, MODULES_DIR, RECORD, result_of, run_behind_a_slow_disk

# A handler of SIGUSR1 runs `handler` when the ticker has ticked 20 times
# during `call` (it runs while the call waits for the writer; a call holding
# the interpreter lock keeps the ticker still, and the handler then runs
# after it). Cases: setup, call, handler, what the call raises, whether the
# server runs after.
# The handler notes "returned" once its call on the server has returned.
STOP_RAISE = "server.stop(); handled.append('returned'); raise TimeoutError('from the handler')"
HANDLERS = {
    "stop() in stop()": ("", "server.stop()", "server.stop()", "nothing", False),
    "is_running() in stop()": ("", "server.stop()", "answers.append(server.is_running())", "nothing", False),
    "stop(), raise in stop()": ("", "server.stop()", STOP_RAISE, "TimeoutError", False),
    # The outer start() starts, then carries out the handler's stop.
    "stop() in start()": ("server.stop()", "server.start()", "server.stop()", "nothing", False),
    "is_running() in start()": ("server.stop()", "server.start()", "answers.append(server.is_running())",
                                "nothing", True),
    "stop(), raise in start()": ("server.stop()", "server.start()", STOP_RAISE, "TimeoutError", False),
    # The usual SIGTERM handler: the process ends, and waits for the writer.
    "stop(), sys.exit(0) in stop()": ("", "server.stop()", "server.stop(); sys.exit(0)", "SystemExit", False),
}

HANDLER_DURING_A_WAIT = RECORD + """
setup, call, handler_code, _, _ = HANDLERS[case]
exec(setup)
answers, handled = [], []
def handler(signum, frame):
    handled.append(round(time.monotonic() - t0, 2))
    print("HANDLER", flush=True)
    exec(handler_code)
    if handled[-1] != "returned":
        handled.append("returned")
signal.signal(signal.SIGUSR1, handler)
def send(since):
    while ticks < since + 20:
        time.sleep(0.01)
    os.kill(os.getpid(), signal.SIGUSR1)
sender = threading.Thread(target=send, args=(ticks,))
t0 = time.monotonic()
sender.start()
try:
    exec(call)
    raised = "nothing"
except (TimeoutError, KeyboardInterrupt) as error:
    raised = type(error).__name__
returned_at = round(time.monotonic() - t0, 2)
sender.join()
running = server.is_running()
server.stop()
del server
print("RESULT " + json.dumps({"raised": raised, "handler": handled, "answers": answers, "returned at": returned_at,
                              "running after": running,
                              "stored": len(vumiacq.Acquisition(root + "/slowrun"))}), flush=True)
board.close()
"""

# The main module returns while daemon threads are inside calls; the
# process must store every event before it ends, and end cleanly.
ENDINGS = {
    "a daemon thread stops, the program ends": """
        threading.Thread(target=lambda: (time.sleep(0.5), server.stop()), daemon=True).start()
        time.sleep(1.0)
    """,
    "daemon threads poll is_running() at the end": """
        def poll():
            while True:
                server.is_running()
        for _ in range(4):
            threading.Thread(target=poll, daemon=True).start()
        time.sleep(0.5)
    """,
    "a daemon thread alone holds the server, inside calls": """
        def hold(held):
            while True:
                held.is_running()
        threading.Thread(target=hold, args=(server,), daemon=True).start()
        del server
        time.sleep(0.5)
    """,
}

ENDING = RECORD + """
exec(textwrap.dedent(ENDINGS[case]))
board.close()
print("END", flush=True)
"""

# The main module returns while the writer is behind: on the slow disk, or
# on a disk where each write takes an hour (a network disk that stopped
# answering: the writer never finishes). A daemon thread signals the process
# 2 s and 4 s into the end-of-program wait, as a user or a service manager
# would. Cases: a write's time there (None: the slow disk), what the program
# does last (a stop() leaves its writer behind, for the release to wait
# for), the signals, the SIGTERM handler (None: its default action); then
# the exit status, and whether the wait was given up (a warning, events left
# unstored). `logging` is imported first, so its own atexit callback runs
# after the server's: a signal left pending would land there.
HOUR_US = 3_600_000_000
TERM_EXIT = "sys.exit(0)"
# The calls answer without waiting: the end of the program has stopped the
# server already.
TERM_CALLS_EXIT = "print('ANSWERS', server.is_running(), server.stop(), flush=True); sys.exit(0)"
EXIT_WAITS = {
    "Ctrl-C twice, the writer cannot finish": (HOUR_US, "", "SIGINT SIGINT", None, -2, True),
    "Ctrl-C twice after stop(), the writer cannot finish": (HOUR_US, "server.stop()", "SIGINT SIGINT", None, -2,
                                                             True),
    "SIGTERM to a handler calling sys.exit(0), the writer cannot finish": (HOUR_US, "", "SIGTERM", TERM_EXIT, 0,
                                                                            True),
    "SIGTERM to a handler calling sys.exit(0) after stop(), the writer cannot finish": (
        HOUR_US, "server.stop()", "SIGTERM", TERM_EXIT, 0, True),
    "SIGTERM to a handler calling is_running(), stop() and sys.exit(0), the writer cannot finish": (
        HOUR_US, "", "SIGTERM", TERM_CALLS_EXIT, 0, True),
    "Ctrl-C once, the slow disk": (None, "", "SIGINT", None, -2, True),
    "no signal, the slow disk": (None, "", "", None, 0, False),
    "plain SIGTERM, the writer cannot finish": (HOUR_US, "", "SIGTERM", None, -15, False),
}

EXIT_WAIT = "import logging\n" + RECORD + """
write_us, last, signals, on_term, _, _ = EXIT_WAITS[case]
if write_us:
    os.environ["VUMI_SLOW_WRITE_US"] = str(write_us)
if on_term:
    signal.signal(signal.SIGTERM, lambda signum, frame: exec(on_term))
logging.basicConfig(level=logging.INFO)
logging.getLogger("case").info("the program ends")
ending = None
def signal_later():
    while ending is None:
        time.sleep(0.01)
    for i, name in enumerate(signals.split()):
        time.sleep(max(0.0, ending + 2 * (i + 1) - time.monotonic()))
        print("SENT " + name, flush=True)
        os.kill(os.getpid(), getattr(signal, name))
threading.Thread(target=signal_later, daemon=True).start()
exec(last)
board.close()
print("END", flush=True)
ending = time.monotonic()
"""

# A child forked while the server records: the parent's server is inert
# there, and the child ends normally. The parent's server serves on.
FORK = RECORD + """
import http.client
port = server.address[1]

def listening_on(port):
    found = []
    for name in os.listdir("/proc/self/fd"):
        try:
            s = socket.socket(fileno=os.dup(int(name)))
        except OSError:
            continue
        try:
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN) and s.getsockname()[1] == port:
                found.append(int(name))
        except OSError:
            pass
        finally:
            s.close()
    return found

pid = os.fork()
if pid == 0:
    calls = {}
    for name in ("is_running", "stop", "start"):
        try:
            calls[name] = "returned " + repr(getattr(server, name)())
        except RuntimeError as error:
            calls[name] = str(error)
    print("CHILD " + json.dumps({"calls": calls, "listening": listening_on(port)}), flush=True)
    sys.exit(0)  # the child ends as a program does: server released, atexit run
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
running = server.is_running()
connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
connection.request("GET", "/acq/list")
answer = connection.getresponse().status
connection.close()
server.stop()
del server
print("RESULT " + json.dumps({"child": child, "running": running, "GET /acq/list": answer,
                              "stored": len(vumiacq.Acquisition(root + "/slowrun"))}), flush=True)
board.close()
"""

SCRIPTS = {
    **{case: HANDLER_DURING_A_WAIT for case in HANDLERS},
    **{case: ENDING for case in ENDINGS},
    **{case: EXIT_WAIT for case in EXIT_WAITS},
    "fork": FORK,
}


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Every case above side by side, each in its own child: case -> (root, output)."""
    tmp_path = tmp_path_factory.mktemp("cases")
    # One script for all: the case picks its part.
    script = (f"import sys\nHANDLERS = {HANDLERS!r}\nENDINGS = {ENDINGS!r}\nEXIT_WAITS = {EXIT_WAITS!r}\n"
              f"SCRIPTS = {SCRIPTS!r}\n"
              "exec(SCRIPTS[sys.argv[2]])\n")
    outputs = run_behind_a_slow_disk(tmp_path, script, list(SCRIPTS), limit=150)
    return dict(zip(SCRIPTS, outputs))


def ended(out):
    """The child's exit code, or "hung"."""
    return "hung" if out.rstrip().endswith("HUNG") else int(out.rstrip().rsplit("EXIT ", 1)[1])


def every_event_stored(root):
    from test_storage_faults import board_events, stored
    return stored(root / "slowrun") == board_events(EVENTS, 1000)


@pytest.mark.parametrize("case", list(HANDLERS))
def test_a_signal_handler_may_call_the_server_while_a_call_waits(runs, case):
    root, out = runs[case]
    assert ended(out) == 0, out[-4000:]
    assert "HANDLER" in out, out[-4000:]
    expected = HANDLERS[case][3]
    if expected == "SystemExit":
        # No result: the handler ended the program, which stored every event.
        assert "RESULT" not in out, out[-4000:]
    else:
        outcome = result_of(out)
        assert outcome["raised"] == expected, outcome
        # The handler's own call returned.
        assert outcome["handler"][-1:] == ["returned"], outcome
        # A stop asked by the handler is carried out, whatever the outer call.
        assert outcome["running after"] is HANDLERS[case][4], outcome
        if "is_running" in case:
            assert outcome["answers"] in ([False], [True]), outcome
        assert outcome["stored"] == EVENTS, outcome
    assert every_event_stored(root), out[-4000:]


@pytest.mark.parametrize("case", list(ENDINGS))
def test_the_end_of_the_program_stores_every_event_and_never_aborts(runs, case):
    root, out = runs[case]
    assert "END" in out, out[-4000:]
    assert ended(out) == 0, out[-4000:]
    assert "terminate called" not in out, out[-4000:]
    assert every_event_stored(root), out[-4000:]


UNSTORED = re.compile(r"The process ends without waiting for the storage writer: (\d+) events of the acquisition "
                      r'"slowrun" are not stored')


@pytest.mark.parametrize("case", list(EXIT_WAITS))
def test_signals_in_the_end_of_program_wait(runs, case):
    """Ctrl-C, or a handler that raises, gives the wait up at once with a
    warning of what is lost, and the program ends as Python ends on that
    exception; nothing is left to land in another atexit callback. Without
    a signal every event is stored; plain SIGTERM keeps its default action."""
    root, out = runs[case]
    _, _, signals, on_term, status, given_up = EXIT_WAITS[case]
    assert "END" in out, out[-4000:]
    assert ended(out) == status, out[-4000:]
    assert "Exception ignored" not in out and "Traceback" not in out, out[-4000:]
    if on_term and "ANSWERS" in on_term:
        assert "ANSWERS False None" in out, out[-4000:]
    warnings = [int(n) for n in UNSTORED.findall(out)]
    if given_up:
        # The first signal ended the wait.
        assert len(warnings) == 1, out[-4000:]
        assert out.index("SENT ") < out.index("The process ends without waiting"), out[-4000:]
        assert 0 < warnings[0] <= EVENTS, out[-4000:]
        # What was stored is whole, in order, and with the warned events
        # makes up what the board sent.
        from test_storage_faults import board_events, stored
        kept = stored(root / "slowrun")
        assert kept == board_events(EVENTS, 1000)[:len(kept)], out[-4000:]
        assert len(kept) + warnings[0] >= EVENTS, (len(kept), warnings, out[-4000:])
    else:
        assert warnings == [], out[-4000:]
    if status == 0:
        assert every_event_stored(root) is (not given_up), out[-4000:]


def test_a_forked_child_leaves_the_parents_server_alone(runs):
    root, out = runs["fork"]
    assert ended(out) == 0, out[-4000:]
    children = [line[len("CHILD "):] for line in out.splitlines() if line.startswith("CHILD ")]
    assert len(children) == 1, out[-4000:]
    child = json.loads(children[0])
    refused = "the server belongs to the process that created it"
    # is_running() never raises: the parent's server does not run here.
    assert child == {"calls": {"is_running": "returned False", "stop": refused, "start": refused},
                     "listening": []}, child
    outcome = result_of(out)
    assert outcome == {"child": 0, "running": True, "GET /acq/list": 200, "stored": EVENTS}, outcome
    assert every_event_stored(root), out[-4000:]


# Ctrl-C at every moment of the first 5 ms of a call, in one child: the call
# raises KeyboardInterrupt (never SystemError) or returns; when start()
# raised, its server is not left serving: the port refuses without any
# other call (within 20 s, for a loaded machine). Also stop() and is_running().
TRIES = 30
CTRL_C_AT_ANY_MOMENT = """
import json, os, signal, socket, sys, threading, time
sys.path.insert(0, {modules!r})
import zederid_or
signal.signal(signal.SIGINT, signal.default_int_handler)
out, port, call = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def refused():
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return False
    except OSError:
        return True

outcomes = []
for i in range({tries}):
    delay = 0.005 * i / ({tries} - 1)
    server = zederid_or.Server(("127.0.0.1", port), out)
    if call != "start":
        server.start()
    ctrl_c = threading.Thread(target=lambda: (time.sleep(delay), os.kill(os.getpid(), signal.SIGINT)))
    returned = False
    try:
        ctrl_c.start()
        getattr(server, call)()
        returned = True
        ctrl_c.join()
        time.sleep(0.05)
        outcome = "no interruption"
    except KeyboardInterrupt:
        ctrl_c.join()
        if returned:
            outcome = "interrupted after the call"
        else:
            # Closing the listener is the server's own work: a loaded
            # machine may take seconds.
            deadline = time.monotonic() + 20
            while not refused() and time.monotonic() < deadline:
                time.sleep(0.02)
            outcome = "raised, port closed" if call == "is_running" or refused() else "raised, left serving"
    except BaseException as error:
        ctrl_c.join()
        outcome = f"{{type(error).__name__}}: {{error}}"
    server.stop()
    del server
    outcomes.append(outcome)
print("RESULT " + json.dumps(outcomes), flush=True)
"""


@pytest.mark.parametrize("call", ["start", "stop", "is_running"])
def test_ctrl_c_at_any_moment_of_a_call(tmp_path, call):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    script = CTRL_C_AT_ANY_MOMENT.format(modules=MODULES_DIR, tries=TRIES)
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"))
    proc = subprocess.run([sys.executable, "-c", script, str(tmp_path), str(port), call], env=env,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-4000:]
    outcomes = result_of(proc.stdout)
    allowed = {"no interruption", "interrupted after the call", "raised, port closed"}
    assert set(outcomes) <= allowed, outcomes


# Daemon threads inside calls, many times over, when the main module returns:
# a thread that comes back from a call's wait during the interpreter's
# finalization must never take the interpreter lock (that aborts the
# process). Without a board: the abort is what is looked for here.
AT_EXIT_TRIES = 8
CALLS_AT_THE_END = """
import sys, threading, time
sys.path.insert(0, {modules!r})
import zederid_or
server = zederid_or.Server(("127.0.0.1", 0), sys.argv[1])
server.start()
def poll():
    while True:
        server.is_running()
def cycle():
    while True:
        try:
            server.stop()
            server.start()
        except RuntimeError:  # the process is ending
            pass
for target in [poll] * 4 + [cycle]:
    threading.Thread(target=target, daemon=True).start()
time.sleep(0.3)
print("END", flush=True)
"""


def test_daemon_threads_inside_calls_at_the_end_never_abort(tmp_path):
    script = CALLS_AT_THE_END.format(modules=MODULES_DIR)
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"))
    procs = [subprocess.Popen([sys.executable, "-c", script, str(tmp_path)], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True) for _ in range(AT_EXIT_TRIES)]
    outcomes = []
    for proc in procs:
        try:
            out, _ = proc.communicate(timeout=120)
            outcomes.append((proc.returncode, "END" in out, "terminate called" in out))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            outcomes.append(("hung", False, False))
    assert outcomes == [(0, True, False)] * AT_EXIT_TRIES, outcomes
