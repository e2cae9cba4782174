"""Board addresses of PUT /connection/udp when the DNS server never answers.

The test that runs outside re-executes this file in a network and mount
namespace of its own, whose /etc/resolv.conf (bind-mounted) names
127.0.0.1:53, where a socket takes the queries and answers none; its
/etc/hosts names localhost."""
import os
import pathlib
import socket
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests

from namespaces import rerun_inside

INSIDE = os.environ.get("VUMI_RESOLVER_NETNS") == "1"
HERE = pathlib.Path(__file__).resolve()
CONNECT_FAILED = (5, 400, "failed to open a connection")
INVALID = (1, 400, "invalid arguments")
# The server's limit of one lookup, and the slack of a loaded machine on top:
# still short of the 10 s for which the resolver here keeps a lookup going.
LIMIT = 2.0
SLACK = 5.0


@pytest.mark.skipif(INSIDE, reason="runs the tests below from outside the namespace")
def test_resolver_inside_a_namespace(tmp_path):
    resolv = tmp_path / "resolv.conf"
    # glibc's own defaults, written out: 5 s a try, two tries.
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:5 attempts:2\n")
    hosts = tmp_path / "hosts"
    hosts.write_text("127.0.0.1 localhost\n")
    setup = ('mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/hosts && ip link set lo up '
             '&& shift 2 && exec "$@"')
    rerun_inside(["unshare", "-n", "-m", "sh", "-c", setup, "sh", str(resolv), str(hosts)], "VUMI_RESOLVER_NETNS",
                 HERE, "not test_resolver_inside_a_namespace")


inside = pytest.mark.skipif(not INSIDE, reason="run by test_resolver_inside_a_namespace")


class SilentDns:
    """Takes DNS queries on 127.0.0.1:53 and answers none."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))

    def wait_for(self, labels, limit=10.0):
        """Until a query naming each of `labels` has come."""
        missing = {label.encode() for label in labels}
        deadline = time.monotonic() + limit
        while missing and time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                break
            missing = {m for m in missing if m not in data}
        return not missing

    def close(self):
        self.sock.close()


@pytest.fixture
def dns():
    d = SilentDns()
    yield d
    d.close()


@pytest.fixture
def setup(tmp_path):
    from test_routes_common import Api, SimBoard
    sim = SimBoard()
    api = Api(tmp_path)
    yield api, sim
    api.stop()
    sim.close()


def timed_connect(base, board, receiver="127.0.0.1:0"):
    """PUT /connection/udp on a session of its own; the answer and its time."""
    with requests.Session() as session:
        session.trust_env = False
        started = time.monotonic()
        r = session.put(base + "/connection/udp", params={"board": board, "receiver": receiver}, timeout=30)
        return r, time.monotonic() - started


@inside
def test_unknown_name_gives_up_at_its_limit_while_others_resolve(setup, dns):
    from test_routes_common import assert_error
    api, sim = setup
    # The other name must be answered before the unknown one can have been
    # given up (its limit starts after it was sent). A loaded machine may
    # answer it later all the same: then the pair is tried again.
    for attempt in range(3):
        with ThreadPoolExecutor(1) as pool:
            sent = time.monotonic()
            unknown = pool.submit(timed_connect, api.base, f"no-such-board-{attempt}.example:{sim.port}")
            # The lookup is under way: its query reached the silent server.
            assert dns.wait_for([f"no-such-board-{attempt}"])
            r, _ = timed_connect(api.base, f"localhost:{sim.port}")
            answered = time.monotonic()
            assert (r.status_code, r.text) == (200, "null")
            r, elapsed = unknown.result()
        assert_error(r, *CONNECT_FAILED)
        assert LIMIT - 0.1 < elapsed < LIMIT + SLACK
        if answered < sent + LIMIT:
            break
    else:
        pytest.fail("the known name was never answered before the unknown one was given up")
    # The failed lookup left the link that was opened meanwhile.
    assert api.call("GET", "/board/raw", json={"packages": []}).status_code == 200


@inside
def test_fifty_hanging_lookups_leave_the_server_answering(setup, dns):
    from test_routes_common import assert_error
    api, sim = setup
    names = [f"board-{i:02d}.example" for i in range(50)]
    with ThreadPoolExecutor(len(names)) as pool:
        sent = time.monotonic()
        lookups = [pool.submit(timed_connect, api.base, f"{n}:{sim.port}") for n in names]
        assert dns.wait_for([n.split(".")[0] for n in names])
        assert api.call("GET", "/connection/info").status_code == 200
        r, _ = timed_connect(api.base, f"localhost:{sim.port}")
        assert (r.status_code, r.text) == (200, "null")
        # While the lookups still hang in the resolver (10 s from after `sent`).
        assert time.monotonic() - sent < LIMIT + SLACK
        for f in lookups:
            r, elapsed = f.result()
            assert_error(r, *CONNECT_FAILED)
            assert elapsed < LIMIT + SLACK


@inside
def test_board_address_texts(setup):
    from test_routes_common import assert_error
    api, sim = setup
    port = sim.port
    good = [
        # Ports: any decimal text of a value up to 65535, leading zeros too.
        (f"localhost:000{port}", "127.0.0.1:0"),
        (f"localhost:+000{port}", "127.0.0.1:0"),
        (f"127.0.0.1:0000{port}", "127.0.0.1:0"),
        (f"127.0.0.1:{port}", "127.0.0.1:00000000"),
        (f"127.0.0.1:{port}", "127.0.0.1:0000000000000000000000065000"),
    ]
    for board, receiver in good:
        r, _ = timed_connect(api.base, board, receiver)
        assert (r.status_code, r.text) == (200, "null"), (board, receiver)
    bad = [
        # A NUL would cut the name short: refused before any lookup.
        (f"127.0.0.1\0.example:{port}", "127.0.0.1:0"),
        (f"localhost\0.example:{port}", "127.0.0.1:0"),
        (f"ev\0il.local:{port}", "127.0.0.1:0"),
        (f"localhost:{port}\0", "127.0.0.1:0"),
        # Values above 65535, other signs, non-digits.
        ("localhost:65536", "127.0.0.1:0"),
        ("localhost:000065536", "127.0.0.1:0"),
        ("localhost:99999999999999999999999", "127.0.0.1:0"),
        ("localhost:-0", "127.0.0.1:0"),
        ("localhost:++1", "127.0.0.1:0"),
        ("localhost:0x10", "127.0.0.1:0"),
        ("localhost:1 ", "127.0.0.1:0"),
        ("127.0.0.1:000065536", "127.0.0.1:0"),
        (f"127.0.0.1:{port}", "127.0.0.1:065536"),
        (f"127.0.0.1:{port}", "127.0.0.1:-0"),
    ]
    for board, receiver in bad:
        r, _ = timed_connect(api.base, board, receiver)
        assert_error(r, *INVALID)


def thread_count():
    return len(os.listdir("/proc/self/task"))


@inside
def test_lookups_beyond_the_cap_fail_at_once(setup, dns):
    # Last in this file: the abandoned lookups hold their places for the
    # resolver's own time-out (10 s here), so lookups fail for that long.
    from test_routes_common import assert_error
    api, sim = setup
    cap = 64  # kMaxSystemLookups
    count = 100
    before = thread_count()
    with ThreadPoolExecutor(count) as pool:
        lookups = [pool.submit(timed_connect, api.base, f"capped-{i:03d}.example:{sim.port}") for i in range(count)]
        most = before
        while not all(f.done() for f in lookups):
            most = max(most, thread_count())
            time.sleep(0.01)
        answers = [f.result() for f in lookups]
    for r, elapsed in answers:
        assert_error(r, *CONNECT_FAILED)
        assert elapsed < LIMIT + SLACK
    # The client's own threads, and at most one lookup thread per place.
    assert most - before <= count + cap
    # A lookup that waited for its limit took at least that from before it
    # was sent.
    assert sum(elapsed < LIMIT for _, elapsed in answers) >= count - cap
