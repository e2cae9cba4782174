"""The debug panel and the boards page, in headless Debian Chromium driven by
playwright-core (tests/pages/drive_page.cjs). Screenshots of both pages are
kept under build/test-artifacts/.

Routes that the server does not serve yet are answered in the browser with
an answer of the documented shape, so the page logic is tested either way.
"""
import json
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
WEB_MODULES = ROOT / "web" / "node_modules"
ARTIFACTS = ROOT / "build" / "test-artifacts"
HOSTILE = "<img src=x onerror=alert(1)>"

pytestmark = pytest.mark.skipif(
    shutil.which("node") is None or not os.path.exists("/usr/bin/chromium")
    or not (WEB_MODULES / "playwright-core").exists(),
    reason="node, /usr/bin/chromium or the web packages (scripts/setup) are missing")

DEBUG_INFO = {
    "system": {
        "name": "Debian GNU/Linux", "kernel_version": None, "os_version": "12", "host_name": "",
        "disks": [{"name": "/dev/sda1", "total_space": 2_000_000_000, "available_space": 500_000_000}],
        "cpus": [{"name": "cpu0", "brand": "Test CPU", "vendor_id": "x", "usage": 12.5, "frequency": 2400},
                 {"name": "cpu1", "brand": "Test CPU", "vendor_id": "x", "usage": 0.0, "frequency": 2400}],
        "total_memory": 8, "used_memory": 4, "total_swap": 0, "used_swap": 0,
        "networks": {"lo": {"total_received": 1500, "total_transmitted": 2500},
                     "eth0": {"total_received": 10, "total_transmitted": 20}},
        "process": {"name": "python3", "memory": 123_456_789, "cpu_usage": 3.25, "disk_bytes_written": 4096,
                    "disk_bytes_read": 999, "run_time": 3661},
        "up_time": 90_000,
    },
    "disk_usage": 1_500_000,
    "working_dir": "/srv/acquisitions",
}

PANEL_READY = ("document.getElementById('connection').rows.length > 0"
               " && document.getElementById('current-acquisition').textContent !== ''"
               " && document.getElementById('server-up-time').textContent !== ''")

PANEL_STATE = """(() => {
  const text = (id) => document.getElementById(id).textContent;
  const rows = (id) => [...document.getElementById(id).rows].map((r) => [...r.cells].map((c) => c.textContent));
  return {
    connection: rows('connection'),
    current_html: document.getElementById('current-acquisition').innerHTML,
    count: text('acquisition-count'), total: text('total-storage'), directory: text('acquisition-directory'),
    server_up: text('server-up-time'), os_name: text('os-name'), kernel: text('kernel-version'),
    host: text('host-name'), system_up: text('system-up-time'), cpu_speed: text('cpu-speed'),
    cores: rows('cores'), disks: rows('disks'), networks: rows('networks'),
    write_speed: text('process-write-speed'), memory: text('process-memory'), cpu: text('process-cpu'),
    images: document.images.length,
  };
})()"""


def drive(plan):
    run = subprocess.run(["node", str(ROOT / "tests" / "pages" / "drive_page.cjs"), json.dumps(plan)],
                         capture_output=True, text=True, timeout=120,
                         env={"NODE_PATH": str(WEB_MODULES), "PATH": "/usr/bin:/bin", "HOME": "/tmp"})
    assert run.returncode == 0, run.stderr
    result = json.loads(run.stdout)
    assert result["dialogs"] == [] and result["outside_requests"] == [], result
    return result


def panel(api, name, stubs):
    return drive({"base": api.base, "page": "/", "stubs": stubs, "wait_for": PANEL_READY,
                  "evaluate": PANEL_STATE, "screenshot": str(ARTIFACTS / f"debug_panel-{name}.png")})["value"]


def test_pages_are_served(api):
    for path, same in (("/", "/index.html"), ("/boards", "/boards.html")):
        r = api.call("GET", path)
        assert (r.status_code, r.headers["content-type"]) == (200, "text/html; charset=utf-8")
        assert api.call("GET", same).content == r.content
    assert "<title>Vumi Hardware Server - Debug Panel</title>" in api.call("GET", "/").text
    assert "<title>Vumi Hardware Server - Boards</title>" in api.call("GET", "/boards").text
    # Both pages take their look from the one stylesheet.
    style = api.call("GET", "/pages.css")
    assert (style.status_code, style.headers["content-type"]) == (200, "text/css; charset=utf-8")
    assert "td.label" in style.text and "td.empty" in style.text
    for path in ("/", "/boards"):
        page = api.call("GET", path).text
        assert '<link rel="stylesheet" href="/pages.css">' in page and "<style" not in page


def test_panel_without_connection_and_hostile_name(api):
    api.create(HOSTILE)
    api.create("a & b #1")
    r = api.call("PUT", "/acq/output", params={"name": HOSTILE})
    assert r.status_code == 200
    shown = panel(api, "disconnected", {})
    assert shown["connection"] == [["Status", "Disconnected"]]
    assert shown["current_html"] == "&lt;img src=x onerror=alert(1)&gt;"
    assert shown["images"] == 0
    assert shown["count"] == "2"
    # First round: both samples are the same one, so every rate is 0.
    assert shown["write_speed"] == "0.00 bps"
    assert all(row[1:3] == ["0.00 bps", "0.00 bps"] for row in shown["networks"])


def test_panel_lists_only_names_the_server_shows(api, tmp_path):
    """Names that /acq/show refuses are not listed, links to acquisitions
    are (and shown), so the panel's refresh asks nothing that fails."""
    api.create("run")
    api.create("second")
    for odd in ["back\\slash", "tab\there"]:
        (api.root / odd).mkdir()
        (api.root / odd / "metadata.yml").write_text("x")
    os.symlink(api.root / "run", api.root / "sibling_link")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "metadata.yml").write_text("x")
    os.symlink(outside, api.root / "leads_out")
    assert api.call("PUT", "/acq/output", params={"name": "run"}).status_code == 200
    result = drive({"base": api.base, "page": "/", "stubs": {}, "wait_for": PANEL_READY,
                    "evaluate": PANEL_STATE})
    assert (result["value"]["count"], result["value"]["current_html"]) == ("4", "run")
    assert result["requests"]["/acq/show"] == 4
    # Only the browser's own /favicon.ico request fails (404).
    assert [e for e in result["console_errors"] if "status of 404" not in e] == []


FAILED = {"status": 400, "body": {"error_id": 9, "message": "no acquisition with the given name"}}


@pytest.mark.parametrize("failing, count, current", [
    ("/acq/show", "2", "run"),
    ("/acq/list", "", "run"),
    ("/acq/output", "2", ""),
])
def test_panel_shows_what_it_can_when_a_request_fails(api, failing, count, current):
    api.create("run")
    api.create("second")
    assert api.call("PUT", "/acq/output", params={"name": "run"}).status_code == 200
    stubs = {}
    stubs[failing] = FAILED
    ready = ("document.getElementById('server-up-time').textContent !== ''"
             f" && document.getElementById('acquisition-count').textContent === {count!r}"
             f" && document.getElementById('current-acquisition').textContent === {current!r}")
    result = drive({"base": api.base, "page": "/", "stubs": stubs, "wait_for": ready, "ticks": 2,
                    "evaluate": PANEL_STATE})
    shown = result["value"]
    assert (shown["count"], shown["current_html"]) == (count, current)
    assert shown["server_up"] != "" and shown["connection"] != []
    assert result["requests"][failing] >= 3  # asked again at every refresh


def test_panel_with_stubbed_report(api):
    stubs = {}
    stubs["/server/debug-info"] = {"body": DEBUG_INFO}
    shown = panel(api, "report", stubs)
    assert shown["current_html"] == "<i>(None)</i>"
    assert shown["server_up"] == "1 hour, 1 minute, 1 second"
    assert shown["system_up"] == "1 day, 1 hour, 0 minutes, 0 seconds"
    assert (shown["os_name"], shown["kernel"], shown["host"]) == ("Debian GNU/Linux", "Unknown", "Unknown")
    assert shown["total"] == "1.50 MB" and shown["directory"] == "/srv/acquisitions"
    assert shown["cpu_speed"] == "2.40 GHz" and shown["cores"] == [["0", "12.50%"], ["1", "0.00%"]]
    assert shown["disks"] == [["/dev/sda1", "2.00 GB", "1.50 GB", "500.00 MB"]]
    assert [row[0] for row in shown["networks"]] == ["eth0", "lo"]
    assert shown["networks"][1][3:] == ["2.50 KB", "1.50 KB"]
    assert (shown["memory"], shown["cpu"]) == ("123.46 MB", "3.25%")


def test_panel_with_udp_link(api, board_factory):
    board = board_factory()
    api.connect(board)
    stubs = {}
    if "/connection/info" in stubs:
        stubs["/connection/info"] = {"body": {"connected": True, "connection_type": "udp", "connection_info": {
            "board_ip": "127.0.0.1", "board_port": board.port, "receiver_ip": "127.0.0.1", "receiver_port": 40000}}}
    shown = panel(api, "udp", stubs)
    labels = [row[0] for row in shown["connection"]]
    assert labels == ["Connection Type", "Board IP", "Board Port", "Receiver IP", "Receiver Port"]
    assert shown["connection"][0][1] == "UDP"
    assert shown["connection"][2][1] == str(board.port)


def test_panel_with_serial_info(api):
    # The connection report of a serial link, as the page receives it.
    stubs = {}
    stubs["/connection/info"] = {"body": {"connected": True, "connection_type": "serial", "connection_info": {
        "port": "/dev/ttyUSB0", "baud_rate": 115200, "rts_cts": False, "board_ip": None}}}
    shown = panel(api, "serial", stubs)
    assert shown["connection"] == [["Connection Type", "SERIAL"], ["Serial Port", "/dev/ttyUSB0"],
                                   ["Speed", "115,200 bps"], ["RTS/CTS", "Off"]]


def test_panel_with_serial_link(api):
    leader, follower = os.openpty()
    try:
        port = os.ttyname(follower)
        r = api.call("PUT", "/connection/serial", params={"port": port, "baud_rate": 115200})
        assert r.status_code == 200, r.text
        stubs = {}
        assert "/connection/info" not in stubs
        shown = panel(api, "serial-pty", stubs)
    finally:
        os.close(leader)
        os.close(follower)
    assert shown["connection"] == [["Connection Type", "SERIAL"], ["Serial Port", port],
                                   ["Speed", "115,200 bps"], ["RTS/CTS", "Off"]]


def test_panel_skips_a_step_still_in_flight(api):
    stubs = {}
    stubs["/server/debug-info"] = {"hold": True}
    result = drive({"base": api.base, "page": "/", "stubs": stubs,
                    "wait_for": "document.getElementById('connection').rows.length > 0", "ticks": 3})
    assert result["requests"]["/server/debug-info"] == 1
    assert result["requests"]["/connection/info"] >= 4


FORMATS = [
    ("formatSize(0)", "0 B"), ("formatSize(999)", "999 B"), ("formatSize(1000)", "1.00 KB"),
    ("formatSize(1000000)", "1000.00 KB"), ("formatSize(1000001)", "1.00 MB"),
    ("formatSize(1000000000)", "1000.00 MB"), ("formatSize(2500000000)", "2.50 GB"),
    ("formatRate(124, 0)", "992.00 bps"), ("formatRate(125, 0)", "1.00 Kbps"),
    ("formatRate(125000, 0)", "1000.00 Kbps"), ("formatRate(125001, 0)", "1.00 Mbps"),
    ("formatRate(125000000, 0)", "1000.00 Mbps"), ("formatRate(250000000, 0)", "2.00 Gbps"),
    ("formatRate(7, 7)", "0.00 bps"),
    ("formatDuration(0)", "0 seconds"), ("formatDuration(1)", "1 second"), ("formatDuration(61)", "1 minute, 1 second"),
    ("formatDuration(3661)", "1 hour, 1 minute, 1 second"), ("formatDuration(3600)", "1 hour, 0 minutes, 0 seconds"),
    ("formatDuration(90000)", "1 day, 1 hour, 0 minutes, 0 seconds"),
    ("formatDuration(2 * 86400 + 2)", "2 days, 0 hours, 0 minutes, 2 seconds"),
    ("formatPercent(12.5)", "12.50%"), ("formatPercent(0)", "0.00%"), ("formatPercent(100)", "100.00%"),
]


def test_formatters(api):
    expression = "[" + ", ".join(call for call, _ in FORMATS) + "]"
    result = drive({"base": api.base, "page": "/", "stubs": {}, "evaluate": expression})
    assert dict(zip([c for c, _ in FORMATS], result["value"])) == dict(FORMATS)


BOARD = {"name": "b1", "host": "vumiboard-01.local", "addresses": ["10.0.0.9", "10.0.0.10"], "port": 4660,
         "board": "lorim96", "fw": "1.2", "mac": "00:11:22:33:44:55"}
BOARDS_STATE = """(() => ({
  status: document.getElementById('status').textContent,
  rows: [...document.getElementById('boards').rows].map((r) => [...r.cells].map((c) => c.textContent)),
  span: document.querySelector('#boards td') ? document.querySelector('#boards td').colSpan : 0,
  disabled: document.getElementById('rescan').disabled,
  images: document.images.length,
}))()"""
SCAN_DONE = "document.getElementById('status').textContent !== 'Scanning...'"


def boards(api, name, stub):
    return drive({"base": api.base, "page": "/boards", "stubs": {"/connection/mdns-scan": stub},
                  "wait_for": SCAN_DONE, "evaluate": BOARDS_STATE,
                  "screenshot": str(ARTIFACTS / f"boards-{name}.png")})["value"]


@pytest.mark.parametrize("name, stub, status, rows", [
    ("none", {"body": {"boards": []}}, "No boards found", [["No boards found"]]),
    ("one", {"body": {"boards": [BOARD]}}, "1 board found",
     [["vumiboard-01.local", "10.0.0.9, 10.0.0.10", "4660", "lorim96", "1.2", "00:11:22:33:44:55"]]),
    ("several", {"body": {"boards": [BOARD, dict(BOARD, host="b.local", addresses=[]),
                                     dict(BOARD, host=HOSTILE, fw="")]}}, "3 boards found",
     [["vumiboard-01.local", "10.0.0.9, 10.0.0.10", "4660", "lorim96", "1.2", "00:11:22:33:44:55"],
      ["b.local", "", "4660", "lorim96", "1.2", "00:11:22:33:44:55"],
      [HOSTILE, "10.0.0.9, 10.0.0.10", "4660", "lorim96", "", "00:11:22:33:44:55"]]),
    ("failing", {"status": 500, "body": {"error_id": 0, "message": "unknown error occurred"}},
     "Scan failed (status 500)", []),
])
def test_boards_page(api, name, stub, status, rows):
    shown = boards(api, name, stub)
    assert shown["status"] == status
    assert shown["rows"] == rows
    assert shown["disabled"] is False and shown["images"] == 0
    if name == "none":
        assert shown["span"] == 6


def test_boards_rescan(api):
    result = drive({"base": api.base, "page": "/boards", "stubs": {"/connection/mdns-scan": {"body": {"boards": []}}},
                    "wait_for": SCAN_DONE, "click": "#rescan",
                    "wait_after_click": SCAN_DONE + " && !document.getElementById('rescan').disabled",
                    "evaluate": BOARDS_STATE})
    assert result["requests"]["/connection/mdns-scan"] == 2
    assert result["value"]["status"] == "No boards found"


def test_documentation_page_in_browser(api):
    result = drive({"base": api.base, "page": "/api", "screenshot": str(ARTIFACTS / "api.png"),
                    "wait_for": "document.querySelectorAll('.opblock').length > 0",
                    "evaluate": "[...document.querySelectorAll('.opblock-tag')].map((t) => t.dataset.tag)"})
    assert result["requests"].get("/openapi.json") == 1
    tags = result["value"]
    assert tags == [t for t in ["acquisition", "board", "connection", "config"] if t in tags]
