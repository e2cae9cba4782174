"""mdns_scan and ".local" board names against a real responder (zeroconf).

Multicast never leaves a network namespace of our own: the test that runs
outside one re-executes this file inside `unshare -n`, with only the
loopback interface, made multicast-capable."""
import math
import os
import pathlib
import socket
import subprocess
import sys
import threading
import time

import pytest

from namespaces import rerun_inside, tool_env

INSIDE = os.environ.get("VUMI_MDNS_NETNS") == "1"
HERE = pathlib.Path(__file__).resolve()
TYPE = "_vumi._udp.local."


@pytest.mark.skipif(INSIDE, reason="runs the tests below from outside the namespace")
def test_mdns_inside_a_network_namespace():
    rerun_inside(["unshare", "-n"], "VUMI_MDNS_NETNS", HERE, "not test_mdns_inside_a_network_namespace")


inside = pytest.mark.skipif(not INSIDE, reason="run by test_mdns_inside_a_network_namespace")


def loopback_multicast():
    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "lo", "multicast", "on"],
                ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]):
        subprocess.run(cmd, env=tool_env(), check=True, timeout=30)


@pytest.fixture(scope="module")
def zc():
    loopback_multicast()
    from zeroconf import Zeroconf
    z = Zeroconf(interfaces=["127.0.0.1"])
    yield z
    z.close()


@pytest.fixture(scope="module")
def zederid():
    import zederid_or
    return zederid_or


class Responder:
    """Services registered on the shared zeroconf, withdrawn at the end."""

    def __init__(self, zc):
        self.zc = zc
        self.infos = {}

    def info(self, name, host, addresses, port=700, properties=None):
        from zeroconf import ServiceInfo
        return ServiceInfo(TYPE, f"{name}.{TYPE}", port=port, server=host,
                           properties=properties if properties is not None else {},
                           addresses=[socket.inet_aton(a) for a in addresses])

    def register(self, name, host, addresses, port=700, properties=None):
        info = self.info(name, host, addresses, port, properties)
        # No probing: the names are ours, and a scan starts right away.
        self.zc.register_service(info, cooperating_responders=True)
        self.infos[name] = info
        return info

    def register_many(self, entries):
        """Registers (name, host, addresses, port, properties) tuples at once
        and returns when their announcements have gone out."""
        import asyncio
        infos = [self.info(*e) for e in entries]

        async def register(info):
            announced = await self.zc.async_register_service(info, cooperating_responders=True)
            await announced

        futures = [asyncio.run_coroutine_threadsafe(register(i), self.zc.loop) for i in infos]
        for f, i in zip(futures, infos):
            f.result(30)
            self.infos[i.name[:-len(TYPE) - 1]] = i

    def update(self, name, host, addresses, port=700, properties=None):
        info = self.info(name, host, addresses, port, properties)
        self.zc.update_service(info)
        self.infos[name] = info

    def unregister(self, name):
        self.zc.unregister_service(self.infos.pop(name))

    def close(self):
        for name in list(self.infos):
            self.unregister(name)


@pytest.fixture
def responder(zc):
    r = Responder(zc)
    yield r
    r.close()


class Sniffer:
    """Sees the mDNS traffic on the loopback group, to wait for a condition."""

    def __init__(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind(("", 5353))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton("224.0.0.251") + socket.inet_aton("127.0.0.1"))
        self.sock = s

    def wait(self, response, labels, limit=10.0):
        """Until messages of the kind (response or query) that name each of
        `labels` have gone by."""
        missing = {label.encode() for label in labels}
        deadline = time.monotonic() + limit
        while missing and time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = self.sock.recv(9000)
            except socket.timeout:
                break
            if len(data) >= 12 and bool(data[2] & 0x80) == response:
                missing = {m for m in missing if m not in data}
        return not missing

    def drain(self):
        """Forgets the traffic seen so far."""
        self.sock.setblocking(False)
        try:
            while True:
                self.sock.recv(9000)
        except BlockingIOError:
            pass

    def close(self):
        self.sock.close()


@pytest.fixture
def sniffer(zc):
    s = Sniffer()
    yield s
    s.close()


def board(name, host, addresses, port=700, b="", fw="", mac=""):
    return {"name": name, "host": host, "addresses": addresses, "port": port, "board": b, "fw": fw, "mac": mac}


def scan_in_thread(zederid, timeout):
    out = {}

    def run():
        out["result"] = zederid.mdns_scan(timeout)

    t = threading.Thread(target=run)
    t.start()
    return t, out


# A responder multicasts a record at most once a second: a scan right after
# registering hears the answer to its query only a second after the
# announcements.
SETTLE = 2.5


@inside
def test_scan_records_and_order(zederid, responder):
    responder.register("lab-7", "lab-7.local.", ["10.0.0.10", "10.0.0.9"],
                       properties={"board": "X", "fw": "1.2"})
    # Byte order of instance names, then stable by host.
    responder.register("zz", "a.local.", ["10.1.0.1"], port=1, properties={"BOARD": "upper key"})
    responder.register("m1", "a.local.", ["10.1.0.1"], port=2, properties={"mac": b"\xff\xfe"})
    responder.register("M0", "a.local.", ["10.1.0.1"], port=3, properties={"mac": "00:11:22:33:44:55"})
    responder.register("aa", "b.local.", ["10.1.0.2"], port=4)
    found = zederid.mdns_scan(SETTLE)
    assert found == [
        board("M0", "a.local", ["10.1.0.1"], 3, mac="00:11:22:33:44:55"),
        board("m1", "a.local", ["10.1.0.1"], 2),  # mac not UTF-8
        board("zz", "a.local", ["10.1.0.1"], 1, b="upper key"),
        board("aa", "b.local", ["10.1.0.2"], 4),
        board("lab-7", "lab-7.local", ["10.0.0.9", "10.0.0.10"], b="X", fw="1.2"),
    ]
    assert [list(b) for b in found][0] == ["name", "host", "addresses", "port", "board", "fw", "mac"]


@inside
def test_scan_many_boards(zederid, responder):
    # The answer spans several datagrams, a service's records spread over them.
    entries = [(f"board-{i:02d}", f"board-{i:02d}.local.", [f"10.9.0.{i + 1}"], 7000 + i,
                {"board": "lorim96", "mac": f"00:00:00:00:00:{i:02x}"}) for i in range(50)]
    responder.register_many(entries)
    found = zederid.mdns_scan(SETTLE)
    assert found == [board(n, h[:-1], a, p, b="lorim96", mac=props["mac"]) for n, h, a, p, props in entries]


@inside
def test_removal_and_re_registration_during_a_scan(zederid, responder, sniffer):
    responder.register("gone", "gone.local.", ["10.2.0.1"])
    responder.register("kept", "kept.local.", ["10.2.0.2"], properties={"fw": "1.0"})
    thread, out = scan_in_thread(zederid, 4.0)
    # The scan's query is answered with both; then one leaves and one changes.
    assert sniffer.wait(False, ["_vumi"])
    assert sniffer.wait(True, ["gone", "kept"])
    responder.unregister("gone")
    responder.update("kept", "kept.local.", ["10.2.0.3"], port=701, properties={"fw": "2.0"})
    thread.join(30)
    assert not thread.is_alive()
    assert out["result"] == [board("kept", "kept.local", ["10.2.0.3"], 701, fw="2.0")]


@inside
def test_scan_hears_nothing(zederid, zc):
    assert zederid.mdns_scan(0.3) == []


@inside
def test_scan_arguments(zederid, zc):
    started = time.monotonic()
    assert zederid.mdns_scan(0) == []
    assert zederid.mdns_scan(timeout=-0.0) == []
    assert zederid.mdns_scan(1e-12) == []
    assert time.monotonic() - started < 3.0  # returns at once, no default scan of 3 s
    for bad in (-1, -1e-9, math.nan, math.inf, -math.inf, 2.0 ** 64, 2 ** 64, 10 ** 400):
        with pytest.raises(ValueError, match="^timeout must be a non-negative number of seconds$"):
            zederid.mdns_scan(bad)
    for bad in ("1", None, [1], b"1"):
        with pytest.raises(TypeError, match="timeout"):
            zederid.mdns_scan(bad)
    with pytest.raises(TypeError):
        zederid.mdns_scan(1, 2)
    assert zederid.mdns_scan.__text_signature__ == "(timeout=3.0)"
    assert zederid.mdns_scan.__doc__.startswith("Scan the local network for boards using mDNS.\n")


@inside
def test_scan_releases_the_interpreter(zederid, responder):
    responder.register("gil", "gil.local.", ["10.3.0.1"])
    times = {}

    def run():
        times["start"] = time.monotonic()
        times["result"] = zederid.mdns_scan(SETTLE)
        times["end"] = time.monotonic()

    t = threading.Thread(target=run)
    t.start()
    ticks = []
    while t.is_alive():
        ticks.append(time.monotonic())
        t.join(0.01)
    assert [b["name"] for b in times["result"]] == ["gil"]
    # This thread ran in the middle of the scan.
    middle = [x for x in ticks if times["start"] + 0.2 < x < times["end"] - 0.2]
    assert len(middle) > 10


def run_in_fresh_namespace(code, setup_loopback):
    """`code` in a further namespace; returns its output."""
    prelude = "import subprocess, os\n"
    if setup_loopback:
        prelude += ("env = dict(os.environ); env.pop('LD_PRELOAD', None)\n"
                    "for c in (['ip','link','set','lo','up'], ['ip','link','set','lo','multicast','on'],"
                    " ['ip','route','add','224.0.0.0/4','dev','lo']):\n"
                    "    subprocess.run(c, env=env, check=True)\n")
    preload = os.environ.get("LD_PRELOAD")
    inner = ["env", f"LD_PRELOAD={preload}"] if preload else []
    env = tool_env()
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    r = subprocess.run(["unshare", "-n", *inner, sys.executable, "-c", prelude + code], env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


@inside
def test_scan_failures(zederid):
    # Nothing up and multicast-capable: the scan hears nothing for its time.
    out = run_in_fresh_namespace(
        "import time, zederid_or\n"
        "started = time.monotonic()\n"
        "print(zederid_or.mdns_scan(0.3), time.monotonic() - started >= 0.3)\n",
        setup_loopback=False)
    assert out == "[] True"
    # Port 5353 held by a socket that shares it with nobody.
    out = run_in_fresh_namespace(
        "import socket, zederid_or\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('', 5353))\n"
        "try:\n    zederid_or.mdns_scan(0)\nexcept OSError as e:\n    print(type(e).__name__, e)\n",
        setup_loopback=True)
    assert out == "OSError failed to start the mDNS daemon"


@inside
def test_routes_without_a_multicast_interface(tmp_path):
    # Loopback up for HTTP, but not multicast-capable: no interface can carry
    # a query. The scan finds nothing; a ".local" name does not resolve.
    answer = tmp_path / "answer"
    root = tmp_path / "root"
    root.mkdir()
    run_in_fresh_namespace(
        "import json, pathlib, time\n"
        "env = dict(os.environ); env.pop('LD_PRELOAD', None)\n"
        "subprocess.run(['ip', 'link', 'set', 'lo', 'up'], env=env, check=True)\n"
        "from test_routes_common import Api\n"
        f"api = Api({str(root)!r})\n"
        "started = time.monotonic()\n"
        "scan = api.call('GET', '/connection/mdns-scan', params={'timeout_ms': 300})\n"
        "scanned = time.monotonic() - started\n"
        "started = time.monotonic()\n"
        "link = api.call('PUT', '/connection/udp', params={'board': 'board-3.local:4660', 'receiver': '127.0.0.1:0'})\n"
        "looked_up = time.monotonic() - started\n"
        f"pathlib.Path({str(answer)!r}).write_text(json.dumps([scan.status_code, scan.text, scanned,\n"
        "                                                       link.status_code, link.text, looked_up]))\n"
        "api.stop()\n",
        setup_loopback=False)
    import json
    scan_status, scan_text, scanned, link_status, link_text, looked_up = json.loads(answer.read_text())
    assert (scan_status, scan_text) == (200, '{"boards":[]}')
    assert scanned >= 0.3
    assert (link_status, link_text) == (400, '{"error_id":5,"message":"failed to open a connection"}')
    assert looked_up < 2.0 + 5  # within the lookup's 2 s limit and a loaded machine's slack


@inside
def test_local_board_names_resolve(zc, responder, tmp_path):
    from test_routes_common import Api, SimBoard, assert_error
    sim = SimBoard()
    api = Api(tmp_path)
    try:
        responder.register("board-3", "board-3.local.", ["127.0.0.1"])
        for text in (f"Board-3.LOCAL:{sim.port}", f"board-3.local.:+{sim.port}"):
            r = api.call("PUT", "/connection/udp", params={"board": text, "receiver": "127.0.0.1:0"})
            assert (r.status_code, r.text) == (200, "null"), text
            assert api.call("GET", "/board/raw", json={"packages": []}).status_code == 200
        # A name nobody answers for: the lookup gives up and the link stays.
        r = api.call("PUT", "/connection/udp", params={"board": "nobody.local:4660", "receiver": "127.0.0.1:0"})
        assert_error(r, 5, 400, "failed to open a connection")
        assert api.call("GET", "/board/raw", json={"packages": []}).status_code == 200
    finally:
        api.stop()
        sim.close()


@inside
def test_scan_route(zc, responder, tmp_path):
    from concurrent.futures import ThreadPoolExecutor
    from test_routes_common import Api, assert_error
    api = Api(tmp_path)
    try:
        responder.register("lab-7", "lab-7.local.", ["10.0.0.10", "10.0.0.9"], properties={"board": "X"})
        responder.register("six", "six.local.", ["10.0.0.1"], port=9, properties={"mac": "m", "fw": "3"})
        expected = [board("lab-7", "lab-7.local", ["10.0.0.9", "10.0.0.10"], b="X"),
                    board("six", "six.local", ["10.0.0.1"], 9, fw="3", mac="m")]
        scan = {"timeout_ms": int(SETTLE * 1000)}
        with ThreadPoolExecutor(2) as pool:
            # Two scans at once, each with its own querier; other routes answer
            # while they run.
            scans = [pool.submit(api.call, "GET", "/connection/mdns-scan", params=scan) for _ in range(2)]
            assert api.call("GET", "/connection/info").json()["connected"] is False
            assert_error(api.call("PUT", "/connection/serial"), 2, 409, "invalid connection type")
            assert not any(s.done() for s in scans)
            for s in scans:
                r = s.result()
                assert r.status_code == 200 and r.headers["content-type"] == "application/json"
                assert r.json() == {"boards": expected}
        assert r.text.startswith('{"boards":[{"name":"lab-7","host":"lab-7.local",'
                                 '"addresses":["10.0.0.9","10.0.0.10"],"port":700,"board":"X","fw":"","mac":""}')
        r = api.call("GET", "/connection/mdns-scan", params={"timeout_ms": 0})
        assert (r.status_code, r.text) == (200, '{"boards":[]}')
    finally:
        api.stop()


@inside
def test_scan_route_failure(zederid, tmp_path):
    # Port 5353 held by a socket that shares it with nobody.
    # The answer goes to a file: the server's log shares standard output.
    answer = tmp_path / "answer"
    root = tmp_path / "root"
    root.mkdir()
    run_in_fresh_namespace(
        "import pathlib, socket\n"
        "from test_routes_common import Api\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('', 5353))\n"
        f"api = Api({str(root)!r})\n"
        "r = api.call('GET', '/connection/mdns-scan', params={'timeout_ms': 0})\n"
        f"pathlib.Path({str(answer)!r}).write_text(f'{{r.status_code}} {{r.text}}')\n"
        "api.stop()\n",
        setup_loopback=True)
    assert answer.read_text() == '500 {"error_id":0,"message":"unknown error occurred"}'


def hostile_datagrams(kind, count=1200):
    """Responses holding `count` junk records of `kind`, then one with a real
    board's PTR, SRV, TXT and A records."""
    from zeroconf import DNSAddress, DNSOutgoing, DNSPointer, DNSService, DNSText
    from zeroconf.const import _CLASS_IN, _FLAGS_AA, _FLAGS_QR_RESPONSE, _TYPE_A, _TYPE_PTR, _TYPE_SRV, _TYPE_TXT

    def response(records):
        out = DNSOutgoing(_FLAGS_QR_RESPONSE | _FLAGS_AA)
        for r in records:
            out.add_answer_at_time(r, 0)
        return out.packets()

    def ptr(name):
        return DNSPointer(TYPE, _TYPE_PTR, _CLASS_IN, 4500, f"{name}.{TYPE}")

    def srv(name, host):
        return DNSService(f"{name}.{TYPE}", _TYPE_SRV, _CLASS_IN, 120, 0, 0, 700, host)

    junk = []
    for i in range(count):
        name, host = f"junk-{i}", f"junk-{i}.local."
        if kind == "A":
            junk.append(DNSAddress(host, _TYPE_A, _CLASS_IN, 120, socket.inet_aton(f"10.8.{i // 256}.{i % 256}")))
        if kind in ("PTR", "PTR+SRV"):
            junk.append(ptr(name))
        if kind in ("SRV", "PTR+SRV"):
            junk.append(srv(name, host))
    real = [ptr("real"), srv("real", "real-host.local."),
            DNSText(f"real.{TYPE}", _TYPE_TXT, _CLASS_IN, 4500, b"\x0aboard=real"),
            DNSAddress("real-host.local.", _TYPE_A, _CLASS_IN, 120, socket.inet_aton("10.5.0.1"))]
    return response(junk) + response(real)


def send_multicast(datagrams):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    for d in datagrams:
        s.sendto(d, ("224.0.0.251", 5353))
    s.close()


@inside
@pytest.mark.parametrize("kind", ["A", "SRV", "PTR", "PTR+SRV"])
def test_junk_records_cannot_hide_a_board(zederid, zc, sniffer, tmp_path, kind):
    from concurrent.futures import ThreadPoolExecutor
    from test_routes_common import Api
    # More junk records than a scan keeps, before the board's own.
    datagrams = hostile_datagrams(kind)
    expected = [board("real", "real-host.local", ["10.5.0.1"], b="real")]
    api = Api(tmp_path)
    try:
        with ThreadPoolExecutor(1) as pool:
            by_function = pool.submit(zederid.mdns_scan, 1.5)
            assert sniffer.wait(False, ["_vumi"])
            send_multicast(datagrams)
            assert by_function.result(30) == expected
            sniffer.drain()
            by_route = pool.submit(api.call, "GET", "/connection/mdns-scan", params={"timeout_ms": 1500})
            assert sniffer.wait(False, ["_vumi"])
            send_multicast(datagrams)
            r = by_route.result(30)
            assert (r.status_code, r.json()) == (200, {"boards": expected})
    finally:
        api.stop()


@inside
@pytest.mark.parametrize("timeout", ["10", "1e18"])
def test_ctrl_c_stops_a_scan(zc, sniffer, timeout):
    import signal
    code = ("import sys, time, zederid_or\n"
            "try:\n    zederid_or.mdns_scan(float(sys.argv[1]))\n"
            "except KeyboardInterrupt:\n    print('interrupted', time.monotonic(), flush=True)\n")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    child = subprocess.Popen([sys.executable, "-c", code, timeout], env=env, stdout=subprocess.PIPE, text=True)
    try:
        # The scan's first query: it is running.
        assert sniffer.wait(False, ["_vumi"], limit=30)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=30)
    finally:
        child.kill()
        child.wait()
    word, at = out.split()
    assert word == "interrupted"
    print(f"KeyboardInterrupt {1000 * (float(at) - sent):.1f} ms after SIGINT")
    assert float(at) - sent < 5.0  # not the scan's whole time
