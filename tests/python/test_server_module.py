"""The zederid_or module and its Server class, run for real on 127.0.0.1."""
import inspect
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import textwrap
import time

import pytest

import zederid_or  # noqa: E402

MODULES_DIR = str(pathlib.Path(zederid_or.__file__).resolve().parent)


def python_child_args(script, env_extra=None):
    """The command line and environment of a child Python that runs `script`
    with this build's modules."""
    env = dict(os.environ)
    env.update(env_extra or {})
    prelude = f"import sys; sys.path.insert(0, {MODULES_DIR!r})\n"
    return [sys.executable, "-c", prelude + textwrap.dedent(script)], env


def run_python(script, env_extra=None, timeout=60):
    args, env = python_child_args(script, env_extra)
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout)


def test_module_surface():
    public = {name for name in dir(zederid_or) if not name.startswith("_")}
    assert public == {"Server", "mdns_scan"}
    assert zederid_or.__version__ == "0.3.0"
    assert zederid_or.__doc__ == "Add bindings for zederid_or"


DOCSTRINGS = {
    "start": [
        "Start the server", "",
        "This function starts the server operations in the background.",
        "It by using the attributes passed to the constructor.", "",
        "Blocks until the server is found to be responsive, or until the timeout",
        "specified by [`SERVER_BRINGUP_TIMEOUT`] is reached. If the server is unresponsive,",
        "it is stopped and an error is returned.", "",
        "# Errors",
        "* `OSError` if the server fails to start",
        "* `TimeoutError` if the server is unresponsive",
        "* `RuntimeError` if called from a signal handler while another call on this server waits,",
        "  once the program is ending, or in a forked child on a server of its parent",
        "* `KeyboardInterrupt` on Ctrl-C during the wait (or what another signal handler raises);",
        "  no server of this call is left serving then",
    ],
    "stop": [
        "Stop the server", "",
        "This function stops the server operations.",
        "The server can be restarted by calling the `start` method again.", "",
        "# Errors",
        "* `RuntimeError` in a forked child on a server of its parent",
        "* `KeyboardInterrupt` on Ctrl-C during the wait (or what another signal handler raises);",
        "  the storage writer still stores every event",
    ],
    "is_running": [
        "Check if the server is running.", "",
        "If the server has been previously started, this function will attempt to connect to the server",
        "in order to determine whether it is alive.", "",
        "This function is infalliable.",
    ],
    "address": ["Get the address of the server.", "", "This function is infalliable."],
    "output_directory": [
        "Get the output directory of the server.", "", "Errors:",
        "* `ValueError` if the path is not valid utf-8",
    ],
}


def test_docstrings_and_signature():
    for member, lines in DOCSTRINGS.items():
        assert getattr(zederid_or.Server, member).__doc__ == "\n".join(lines), member
    # The class carries its text signature and no further docstring.
    assert zederid_or.Server.__text_signature__ == "(addr, output)"
    assert not zederid_or.Server.__doc__
    assert str(inspect.signature(zederid_or.Server)) == "(addr, output)"


@pytest.mark.parametrize("addr, output, error", [
    (["127.0.0.1", 0], "/tmp", TypeError),
    (("127.0.0.1", "80"), "/tmp", TypeError),
    (("127.0.0.1", 80.0), "/tmp", TypeError),
    (("127.0.0.1", 70000), "/tmp", TypeError),
    (("127.0.0.1", -1), "/tmp", TypeError),
    (("127.0.0.1",), "/tmp", TypeError),
    (("127.0.0.1", 0, 1), "/tmp", TypeError),
    ((1, 0), "/tmp", TypeError),
    (("127.0.0.1", 0), 5, TypeError),
    (("localhost", 0), "/tmp", ValueError),
    (("::1", 0), "/tmp", ValueError),
    (("127.0.0.01", 0), "/tmp", ValueError),
])
def test_constructor_refuses(addr, output, error):
    with pytest.raises(error) as info:
        zederid_or.Server(addr, output)
    if error is TypeError:
        assert ("addr" if not isinstance(output, int) else "output") in str(info.value)


def test_constructor_accepts_and_reports():
    class Pair(tuple):
        pass

    class Port:
        def __index__(self):
            return 8081

    s = zederid_or.Server(Pair(("127.0.0.1", 8080)), "some/relative dir")
    assert s.address == ("127.0.0.1", 8080)
    assert zederid_or.Server(("127.0.0.1", Port()), "x").address == ("127.0.0.1", 8081)
    assert s.output_directory == "some/relative dir"
    v6 = zederid_or.Server(addr=("[::1]", 0), output="/tmp")
    assert v6.address == ("::1", 0)
    assert not s.is_running()
    s.stop()  # without start: nothing happens
    s.stop()


def test_output_directory_not_utf8(tmp_path):
    # A name decoded from non-UTF-8 bytes (os.fsdecode) is taken as those
    # bytes; only reading it back as text fails.
    raw = os.fsencode(str(tmp_path)) + b"/acq-\xff"
    s = zederid_or.Server(("127.0.0.1", 0), os.fsdecode(raw))
    with pytest.raises(ValueError, match="^path is not valid utf-8$"):
        s.output_directory
    s.start()
    try:
        assert s.is_running()
    finally:
        s.stop()


def test_start_stop_restart(tmp_path):
    s = zederid_or.Server(("127.0.0.1", 0), str(tmp_path))
    assert not s.is_running()
    s.start()
    host, port = s.address
    assert host == "127.0.0.1" and port != 0  # port 0 reports the bound port
    assert s.is_running()
    s.stop()
    assert not s.is_running()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
    s.start()  # same port again, fresh task
    assert s.address == ("127.0.0.1", port)
    assert s.is_running()
    s.stop()
    s.stop()


def test_ipv6_unspecified_takes_ipv4_clients_where_the_system_does(tmp_path):
    if not socket.has_ipv6 or pathlib.Path("/proc/sys/net/ipv6/bindv6only").read_text().strip() != "0":
        pytest.skip("no dual-stack IPv6 here")
    s = zederid_or.Server(("[::]", 0), str(tmp_path))
    try:
        s.start()
    except OSError:
        pytest.skip("IPv6 is not available")
    try:
        assert s.address[0] == "::"
        socket.create_connection(("127.0.0.1", s.address[1]), timeout=5).close()
    finally:
        s.stop()


def test_second_start_stops_the_first(tmp_path):
    s = zederid_or.Server(("127.0.0.1", 0), str(tmp_path))
    s.start()
    port = s.address[1]
    s.start()  # the earlier task is stopped first, then the same port is bound again
    assert s.address[1] == port
    assert s.is_running()
    s.stop()
    assert not s.is_running()


def test_two_servers(tmp_path):
    a = zederid_or.Server(("127.0.0.1", 0), str(tmp_path / "a"))
    b = zederid_or.Server(("127.0.0.1", 0), str(tmp_path / "b"))
    a.start()
    b.start()
    try:
        assert a.address != b.address
        assert a.is_running() and b.is_running()
        a.stop()
        assert not a.is_running() and b.is_running()
    finally:
        a.stop()
        b.stop()


def test_port_already_taken(tmp_path):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    port = holder.getsockname()[1]
    try:
        s = zederid_or.Server(("127.0.0.1", port), str(tmp_path))
        with pytest.raises(OSError) as info:
            s.start()
        assert str(info.value).startswith(f"error binding to 127.0.0.1:{port}: Address already in use")
        assert not s.is_running()
    finally:
        holder.close()


def test_log_files_in_local_data_folder(tmp_path):
    result = run_python(f"""
        import ctypes, os, sys, zederid_or
        s = zederid_or.Server(("127.0.0.1", 0), {str(tmp_path)!r})
        s.start()
        getenv = ctypes.CDLL(None).getenv
        getenv.restype = ctypes.c_char_p
        # Whole lines in one write: the server logs to the same stdout.
        sys.stdout.write(f"LOG_LEVEL {{getenv(b'_LOG_LEVEL').decode()}}\\n")
        s.stop()
        sys.stdout.write(f"PID {{os.getpid()}}\\n")
    """, {"XDG_DATA_HOME": str(tmp_path / "data"), "HOME": str(tmp_path)})
    assert result.returncode == 0, result.stderr
    assert "LOG_LEVEL zederid_or=debug" in result.stdout
    assert "Creating server" in result.stdout and "Running server on 127.0.0.1:0" in result.stdout
    pid = result.stdout.split("PID ")[1].split()[0]
    files = list((tmp_path / "data" / "Vumitek" / "logs").glob(f"proc {pid}.*"))
    assert len(files) == 1
    assert "Running server on" in files[0].read_text()


def test_d3xx_warning_once_logging_is_set_up(tmp_path):
    result = run_python(f"""
        import zederid_or
        first = zederid_or.Server(("127.0.0.1", 0), {str(tmp_path)!r})
        print("BEFORE START", flush=True)
        first.start()
        second = zederid_or.Server(("127.0.0.1", 0), {str(tmp_path)!r})
        first.stop()
    """, {"XDG_DATA_HOME": str(tmp_path / "data")})
    assert result.returncode == 0, result.stderr
    warning = "The D3XX library could not be loaded: D3XX devices will not be usable."
    before, after = result.stdout.split("BEFORE START", 1)
    assert warning not in before  # no logger yet: nothing is recorded
    assert after.count(warning) == 1


def test_no_d3xx_warning_when_the_library_loads(tmp_path):
    # Our fake D3XX library, found on the library path like the vendor's.
    fake = pathlib.Path(MODULES_DIR).parent / "tests" / "connection" / "fake_ftdi"
    if not (fake / "libftd3xx.so").exists():
        pytest.fail("fake FTDI libraries not built here")
    result = run_python(f"""
        import zederid_or
        first = zederid_or.Server(("127.0.0.1", 0), {str(tmp_path)!r})
        first.start()
        second = zederid_or.Server(("127.0.0.1", 0), {str(tmp_path)!r})
        first.stop()
    """, {"XDG_DATA_HOME": str(tmp_path / "data"), "LD_LIBRARY_PATH": str(fake)})
    assert result.returncode == 0, result.stderr
    assert "Creating server" in result.stdout or "Running server" in result.stdout
    assert "The D3XX library could not be loaded" not in result.stdout


def test_log_folder_cannot_be_created(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    result = run_python(f"""
        import zederid_or
        s = zederid_or.Server(("127.0.0.1", 0), {str(tmp_path)!r})
        try:
            s.start()
        except OSError as e:
            print(f"OSError {{e}}")
        print(f"running {{s.is_running()}}")
    """, {"XDG_DATA_HOME": str(blocker)})
    assert result.returncode == 0, result.stderr
    assert "OSError failed to create log directory" in result.stdout
    assert "running False" in result.stdout


def start_serving_child(tmp_path, then=""):
    """Starts a child that serves on 127.0.0.1, prints "PORT n" once serving
    and "KeyboardInterrupt" at a Ctrl-C, then runs `then` (with the server
    as `s`); returns the process and the port, or fails if it ended first."""
    script = textwrap.dedent(f"""
        import sys, time, zederid_or
        s = zederid_or.Server(("127.0.0.1", 0), {str(tmp_path)!r})
        s.start()
        try:
            print(f"PORT {{s.address[1]}}", flush=True)
            while True:
                time.sleep(0.05)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
    """) + textwrap.dedent(then)
    args, env = python_child_args(script, {"XDG_DATA_HOME": str(tmp_path / "data")})
    proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = ""
    while not line.startswith("PORT"):
        line = proc.stdout.readline()
        if not line:
            proc.kill()
            pytest.fail(f"the server process ended early: {proc.stderr.read()}")
    return proc, int(line.split()[1])


def sigint_child(tmp_path, then):
    """Runs start_serving_child's child; sends it SIGINT once serving;
    returns (returncode, stdout, stderr)."""
    proc, _ = start_serving_child(tmp_path, then)
    try:
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
    return proc.returncode, out, err


def test_ctrl_c_stops_workers_drains_and_keeps_keyboard_interrupt(tmp_path):
    script = """
        deadline = time.monotonic() + 10
        while s.is_running() and time.monotonic() < deadline:
            time.sleep(0.02)
        print(f"running {s.is_running()}", flush=True)
        s.stop()
        print("stopped", flush=True)
    """
    returncode, out, err = sigint_child(tmp_path, script)
    assert returncode == 0, err
    assert "KeyboardInterrupt" in out
    assert "Interrupted. Cleaning up..." in out
    assert "Cleanup successful" in out
    assert "running False" in out
    assert "stopped" in out


def test_ctrl_c_sends_goaway_to_http2_clients(tmp_path):
    h2_connection = pytest.importorskip("h2.connection")
    h2_config = pytest.importorskip("h2.config")
    h2_events = pytest.importorskip("h2.events")
    script = """
        deadline = time.monotonic() + 10
        while s.is_running() and time.monotonic() < deadline:
            time.sleep(0.02)
    """
    proc, port = start_serving_child(tmp_path, script)
    try:
        conn = h2_connection.H2Connection(h2_config.H2Configuration(client_side=True))
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            conn.initiate_connection()
            conn.send_headers(1, [(":method", "GET"), (":path", "/nowhere"), (":scheme", "http"),
                                  (":authority", "local")], end_stream=True)
            sock.sendall(conn.data_to_send())
            events = []
            while not any(isinstance(e, h2_events.StreamEnded) for e in events):
                events += conn.receive_data(sock.recv(65535))
            proc.send_signal(signal.SIGINT)
            while True:
                data = sock.recv(65535)
                if not data:
                    break
                events += conn.receive_data(data)
        goaways = [e for e in events if isinstance(e, h2_events.ConnectionTerminated)]
        assert len(goaways) == 1 and goaways[0].error_code == 0
        proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()


# Generous: stop must not wait out the 5 s worker request limit. The
# precise figure is measured by benchmarks/web_api/stop_latency.py.
STOP_BOUND = 4.5


def test_stop_after_shutdown_route_is_quick(tmp_path):
    import http.client
    s = zederid_or.Server(("127.0.0.1", 0), str(tmp_path))
    s.start()
    try:
        conn = http.client.HTTPConnection(*s.address, timeout=10)
        conn.request("PUT", "/server/shutdown")
        assert conn.getresponse().status == 200
        conn.close()
        started = time.monotonic()
        s.stop()
        assert time.monotonic() - started < STOP_BOUND
        assert not s.is_running()
    finally:
        s.stop()


def test_stop_after_ctrl_c_is_quick(tmp_path):
    code, out, err = sigint_child(tmp_path, """
        # At once: the server may still be stopping its workers.
        started = time.monotonic()
        s.stop()
        print(f"STOP_SECONDS={time.monotonic() - started:.6f}s", flush=True)
    """)
    assert code == 0, err
    # The Ctrl-C came; its cleanup may not have ended (nor begun): stop aborts
    # the server task wherever it is, and a loaded machine may get there first.
    assert "KeyboardInterrupt" in out
    # Log lines may run into the figure's line.
    seconds = float(re.search(r"STOP_SECONDS=([0-9.]+)s", out).group(1))
    assert seconds < STOP_BOUND


def test_ignored_sigint_stays_ignored(tmp_path):
    # The child ignores SIGINT before its first start, as under nohup or in a
    # background job: the server leaves it so and serves through a Ctrl-C.
    result = run_python(f"""
        import http.client, os, signal, zederid_or
        signal.signal(signal.SIGINT, signal.SIG_IGN)

        def disposition():
            fields = dict(line.split(":", 1) for line in open("/proc/self/status"))
            bit = 1 << (signal.SIGINT - 1)
            return ("ignored" if int(fields["SigIgn"], 16) & bit else
                    "caught" if int(fields["SigCgt"], 16) & bit else "default")

        s = zederid_or.Server(("127.0.0.1", 0), {str(tmp_path)!r})
        s.start()
        print("after start", disposition())
        os.kill(os.getpid(), signal.SIGINT)  # dropped at once: it is ignored
        conn = http.client.HTTPConnection(*s.address, timeout=10)
        conn.request("GET", "/the/route/does/not/matter")
        print("status", conn.getresponse().status)
        conn.close()
        print("running", s.is_running())
        s.stop()
        s.start()
        print("after restart", disposition())
        s.stop()
    """, {"XDG_DATA_HOME": str(tmp_path / "data")})
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "after start ignored" in out
    assert "status 404" in out
    assert "running True" in out
    assert "after restart ignored" in out
    assert "Interrupted" not in out
