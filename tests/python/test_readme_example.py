"""The README's Python blocks, its curl lines and its "Without a board"
command, run as written: the simulated board started with the README's
command line (on a free port), the blocks one after the other in a fresh
interpreter from an empty folder, as a reader continues the example, and the
curl lines one after the other against the server of scripts/run-server (on
a free port)."""
import contextlib
import csv
import os
import pathlib
import re
import shlex
import signal
import socket
import subprocess
import sys

import pytest

import vumiacq
from test_routes_common import SIM_BOARD, SimBoard, wait_until
from test_run_server import Serve

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
# The server logs to standard output too: a whole line of its own, written
# from its threads into the same sys.stdout as the example's prints, so also
# between a print's text and its line end.
LOG_LINE = re.compile(r"\d{4}-\d\d-\d\dT\S+Z +[A-Z]+ [^\n]*\n")


def readme_python_blocks():
    blocks = re.findall(r"^```python\n(.*?)^```$", README.read_text(), re.M | re.S)
    assert blocks, "the README holds Python blocks"
    return "\n".join(blocks)


def readme_curl_lines():
    blocks = re.findall(r"^```sh\n(.*?)^```$", README.read_text(), re.M | re.S)
    assert len(blocks) == 1, "the README holds one block of curl lines"
    return [line for line in blocks[0].splitlines() if line.strip()]


def readme_sim_board_arguments():
    lines = [line.strip() for line in README.read_text().splitlines()
             if line.strip().startswith("build/tests/support/sim_board --port")]
    assert len(lines) == 1, lines
    words = shlex.split(lines[0])
    # The README's port may be taken on this machine: any free one will do.
    port = words.index("--port")
    return words[1:port] + ["--port", "0"] + words[port + 2:]


@contextlib.contextmanager
def run_server_port_held():
    """A listener where `scripts/run-server` serves by default, as while it
    runs: the example must start beside it. A port already taken is held by
    someone else just as well."""
    port = int(re.search(r"\$\{PORT:-(\d+)\}", (ROOT / "scripts" / "run-server").read_text())[1])
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            s.listen()
        except OSError:
            pass
        yield


def run_example(folder, board_address):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    modules = pathlib.Path(vumiacq.__file__).resolve().parent
    # VUMI_PORT is left to the example's default, a free port.
    env.pop("VUMI_PORT", None)
    env.update(PYTHONPATH=str(modules), VUMI_BOARD=board_address)
    return subprocess.run([sys.executable, "-c", readme_python_blocks()], cwd=folder, env=env,
                          capture_output=True, text=True, timeout=120)


# The answer of the one read that starts the board's stream, past its 50 ms.
LATE_ANSWER = '{"error_id":13,"message":"timed out while waiting for a response"}'


def test_readme_example_records_and_parses_events_of_the_simulated_board(tmp_path):
    args = readme_sim_board_arguments()
    assert args[args.index("--model") + 1] == "brisel_brisa"
    count = int(args[args.index("--events") + 1])
    folder = tmp_path / "empty"
    folder.mkdir()
    # The example starts the board's stream by a write, which waits for no
    # answer, so a loaded machine's late board cannot fail it.
    assert any('call("PUT", "/board/raw"' in line for line in readme_python_blocks().splitlines())
    # SimBoard passes the README's stop words explicitly; the defaults are
    # checked in test_sim_board_defaults_are_the_readme_stop_words.
    board = SimBoard(*args)
    try:
        with run_server_port_held():
            done = run_example(folder, f"127.0.0.1:{board.port}")
        assert done.returncode == 0, done.stderr
        assert board.wait_streamed() == count
    finally:
        board.close()

    runs = list((folder / "acquisitions").iterdir())
    assert len(runs) == 1
    acq = vumiacq.Acquisition(runs[0])
    assert len(acq) == count
    event = acq[0]
    assert len(event["data"]) == 8 and all(len(samples) == 4 for samples in event["data"])
    assert event["window_labels"] == [[0]] * 8
    out = LOG_LINE.sub("", done.stdout).splitlines()
    assert out[0] == f"{count} events; the first one stored: {acq.raw_event(0)['rawdata'].hex()}"
    assert out[1] == str(event)

    # The calibration block: the pedestal file it put is the one export_csv
    # subtracted, 100 from every sample.
    assert acq.pedestals_calibration == {"data": [[[100.0] * 4] * 64] * 8}
    tables = list(folder.glob("*.csv"))
    assert [t.name for t in tables] == [f"{runs[0].name} (chunk 0).csv"]
    with tables[0].open(newline="") as f:
        rows = list(csv.DictReader(f))
    assert len(rows) == count * 4
    positions = {}
    for row in rows:
        index = int(row["evt_num"])
        position = positions[index] = positions.get(index, -1) + 1
        stored = acq[index]["data"]
        for channel in range(8):
            assert float(row[f"data_ch{channel}"]) == pytest.approx(stored[channel][position] - 100)
    assert sorted(positions) == list(range(count))


def test_readme_curl_lines_drive_the_server_of_run_server(tmp_path):
    """Each line answers what its comment says (the text before its first
    ": " when that is a JSON answer)."""
    lines = readme_curl_lines()
    routes = [re.search(r"http://127\.0\.0\.1:8080(/[a-z/-]*)", line)[1] for line in lines]
    assert routes == ["/connection/udp", "/server/data-format", "/acq", "/acq/output", "/board/raw", "/acq/list",
                      "/acq/show", "/acq/event", "/acq/output", "/acq/move", "/acq"], routes
    shell = tmp_path / "shell"
    root = tmp_path / "acquisitions"
    shell.mkdir()
    root.mkdir()
    args = readme_sim_board_arguments()
    count = int(args[args.index("--events") + 1])
    # curl runs without the sanitizer the server may be tested under.
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower() and k != "LD_PRELOAD"}
    board = SimBoard(*args)
    serve = Serve(root)
    try:
        port = serve.serving_port()

        def curl(command):
            command = command.replace("127.0.0.1:8080", f"127.0.0.1:{port}")
            command = command.replace("127.0.0.1:5000", f"127.0.0.1:{board.port}")
            done = subprocess.run(["bash", "-c", command], cwd=shell, env=env, capture_output=True, text=True,
                                  timeout=30)
            assert done.returncode == 0, (command, done.stderr)
            return done.stdout

        for line in lines:
            assert line.startswith("curl ") and "  # " in line, line
            command, _, comment = line.partition("  # ")
            answer = curl(command)
            # The read that starts the stream answers 408 when the board's
            # answer comes past its 50 ms (a loaded machine); the board has
            # its command and streams all the same.
            late = "/board/raw" in command and answer == LATE_ANSWER
            if comment.startswith(("null", "{")) and not late:
                assert answer == comment.partition(": ")[0], line
            if "/board/raw" in command:
                # A reader types the next line after the board has sent:
                # every event is stored whole.
                assert board.wait_streamed() == count
                assert wait_until(lambda: len(vumiacq.Acquisition(root / "run1")) == count)
                assert len(list(vumiacq.Acquisition(root / "run1"))) == count
            if "-o event0.bin" in command:
                stored = vumiacq.Acquisition(root / "run1").raw_event(0)["rawdata"]
                assert (shell / "event0.bin").read_bytes() == stored
        assert not any(p.name in ("run1", "run2") for p in root.iterdir())

        # The Swagger UI page as the README gives it, and the empty redirect of /api.
        assert "`http://127.0.0.1:8080/api/`" in README.read_text()
        assert curl("curl http://127.0.0.1:8080/api/").startswith("<!DOCTYPE html>")
        redirect = curl("curl -s -o /dev/null -w '%{http_code} %{redirect_url} %{size_download}' "
                        "http://127.0.0.1:8080/api")
        assert redirect == f"303 http://127.0.0.1:{port}/api/ 0"
    finally:
        serve.proc.send_signal(signal.SIGTERM)
        code, output = serve.finish()
        board.close()
    assert code == 0, output


def test_readme_example_fails_loudly_without_a_board(tmp_path):
    # Nothing listens at the board address: no event comes, and the example
    # says so once it has waited for them.
    done = run_example(tmp_path, "127.0.0.1:9")
    assert done.returncode != 0
    assert "RuntimeError: no event came from the board at 127.0.0.1:9" in done.stderr, done.stderr


def test_sim_board_help_names_every_option_its_default_and_the_protocol():
    if not SIM_BOARD.exists():
        pytest.fail(f"{SIM_BOARD} is not built")
    done = subprocess.run([str(SIM_BOARD), "--help"], capture_output=True, text=True, timeout=10)
    assert done.returncode == 0
    text = done.stdout
    source = (pathlib.Path(__file__).resolve().parents[1] / "support" / "sim_board_main.cpp").read_text()
    options = set(re.findall(r'a == "(--[a-z-]+)"', source))
    assert options and all(o in text for o in options), options - {o for o in options if o in text}
    for default in ["--answer-stop-word HEX   appended to every answer; \"\" for none [fcfd]",
                    "--event-stop-word HEX    appended to every event [fafb]",
                    "--stream-opcode HEX|none", "[5a]", "brisel_brisa", "[127.0.0.1]"]:
        assert default in text, default
    for rule in ["16-byte header", "ad5a0000", "bytes 2-3", "bytes 4-5"]:
        assert rule in text, rule


def test_sim_board_defaults_are_the_readme_stop_words(tmp_path):
    """Started with no stop word options, the board answers with fcfd and ends
    events with fafb, as the README's data format says."""
    import socket
    if not SIM_BOARD.exists():
        pytest.fail(f"{SIM_BOARD} is not built")
    proc = subprocess.Popen([str(SIM_BOARD), "--model", "brisel_brisa", "--events", "1"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline().split()[1])
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(10)
            s.sendto(bytes.fromhex("ad5a1234"), ("127.0.0.1", port))
            answer = s.recv(65536)[16:]
            stream = b""
            while not stream.endswith(b"\xfa\xfb"):
                stream += s.recv(65536)[16:]
    finally:
        proc.stdin.close()
        proc.wait(10)
    assert answer == bytes.fromhex("ad5a00001234fcfd")
    assert stream.count(b"\xfa\xfb") == 1 and b"\xfc\xfd" not in stream


@pytest.mark.parametrize("args, message", [
    (["--bogus"], "unknown option --bogus"),
    (["--model", "nothing"], "no events for model 'nothing'"),
    (["--model", "brisel_brisa", "--channels", "3"], "even channel count"),
    (["--model", "brisel_brisa", "--event-stop-word", "fafbfa"], "2-byte event stop word"),
    (["--answer-stop-word", "fcf"], "is not hex"),
])
def test_sim_board_refuses_what_it_cannot_do(args, message):
    if not SIM_BOARD.exists():
        pytest.fail(f"{SIM_BOARD} is not built")
    done = subprocess.run([str(SIM_BOARD), *args], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=10)
    assert done.returncode != 0
    assert message in done.stderr, done.stderr
