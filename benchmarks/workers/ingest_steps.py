#!/usr/bin/python3
"""Streams at board rate in steps into new acquisitions on one server, as a
physicist records run after run, and prints per step what was lost, how far
the writer fell behind and how much memory the server holds (figures for the
closing notes; not run by CI).

Each run starts a fresh server (a child process, so that its memory is its
own) and a simulated board sending through segmentation offload. Each step
creates an acquisition, sets the packager's data format again (a packager
restart), sets the output to the new acquisition and has the board stream
for --seconds at --rate events of 1 KiB per second.

Per step:
  lost      events sent but not stored, in percent of those sent
  drops     datagrams the kernel dropped on the server's socket for a full
            receive buffer (/proc/<pid>/net/udp)
  lag       seconds from the board's last datagram to the last event stored
  stored    MB/s of events stored, from the stream's start to the last one
  rss       the server's resident memory at the step's start (the idle level
            left by the steps before), its peak during the step, and once the
            step has drained and the server has been idle for --settle s
  cpu_s     CPU seconds of all the server's threads during the step
  top_s     CPU seconds of its busiest thread
  wait_s    the longest time one of its threads was ready to run but waited
            for a CPU (other work on the host: the reader's wait is what
            overflows the socket)
  kflt      thousands of minor page faults (memory fetched fresh)
  load1     the host's 1-minute load average at the step's end

Example (on tmpfs, ahead of other work on the host; --server-cpus and
--board-cpus give them CPUs of their own where the host has some to spare):
  /usr/bin/python3 benchmarks/workers/ingest_steps.py --modules build/python \\
      --sim-board build/tests/support/sim_board --root /dev/shm --runs 5 --nice -10
"""
import argparse
import os
import pathlib
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import requests

EVENT_BYTES = 1024  # with the 2-byte stop word
EVENT_STOP = "fafb"
ANSWER_STOP = "fcfd"
START_STREAM = "ad5a0000"
METADATA = "params:\n  model: x\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: {}\n"

SERVER = """
import sys
import zederid_or
server = zederid_or.Server(("127.0.0.1", 0), sys.argv[1])
server.start()
print(server.address[1], file=sys.stderr, flush=True)
sys.stdin.read()
server.stop()
"""


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def socket_drops(pid, port):
    """Drops of the server's UDP socket bound to `port` on 127.0.0.1."""
    with open(f"/proc/{pid}/net/udp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[1] == f"0100007F:{port:04X}":
                return int(fields[-1])
    return 0


def stored_events(directory):
    """Events on file: 8 bytes of index per event."""
    total = 0
    for p in pathlib.Path(directory).glob("*.idx"):
        try:
            total += p.stat().st_size
        except FileNotFoundError:
            pass
    return total // 8


def thread_usage(pid):
    """Per thread: CPU seconds, seconds spent runnable but waiting for a
    CPU (/proc/.../schedstat), and minor page faults."""
    usage = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                on_cpu, waiting, _ = (int(v) for v in f.read().split())
        except FileNotFoundError:
            continue
        # Fields after the name, from 3 on: minflt is field 10.
        usage[task] = (on_cpu / 1e9, waiting / 1e9, int(fields[10 - 3]))
    return usage


def usage_since(pid, before):
    """Since `before`: total CPU seconds, the busiest thread's CPU seconds,
    the longest wait for a CPU of one thread, and minor faults."""
    total = busiest = waited = 0.0
    faults = 0
    for task, (cpu, wait, flt) in thread_usage(pid).items():
        cpu0, wait0, flt0 = before.get(task, (0.0, 0.0, 0))
        total += cpu - cpu0
        busiest = max(busiest, cpu - cpu0)
        waited = max(waited, wait - wait0)
        faults += flt - flt0
    return total, busiest, waited, faults


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def load1():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def placed(cpus, niceness):
    """What a child runs before it starts: its CPUs and its niceness."""
    def place():
        if cpus:
            os.sched_setaffinity(0, cpus)
        if niceness is not None:
            os.setpriority(os.PRIO_PROCESS, 0, niceness)
    return place


class Board:
    def __init__(self, path, count, rate, cpus, niceness):
        command = [path, "--answer-stop-word", ANSWER_STOP, "--event-stop-word", EVENT_STOP,
                   "--event-size", str(EVENT_BYTES - 2), "--events", str(count), "--rate", str(rate),
                   "--offload"]
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     preexec_fn=placed(cpus, niceness))
        self.port = int(self.readline(10).split()[1])

    def readline(self, limit):
        ready, _, _ = select.select([self.proc.stdout], [], [], limit)
        if not ready:
            raise TimeoutError("the simulated board said nothing")
        return self.proc.stdout.readline()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


class Server:
    def __init__(self, modules, root, cpus, niceness, log):
        env = dict(os.environ, PYTHONPATH=modules, XDG_DATA_HOME=str(root / "logs"))
        self.proc = subprocess.Popen([sys.executable, "-c", SERVER, str(root / "acq")], env=env,
                                     stdin=subprocess.PIPE, stdout=log, stderr=subprocess.PIPE, text=True,
                                     preexec_fn=placed(cpus, niceness))
        # Its log goes to standard output (the file `log`); the port comes on standard error.
        self.port = int(self.proc.stderr.readline())
        self.session = requests.Session()
        self.session.trust_env = False

    def call(self, method, path, accept=(200,), **kwargs):
        r = self.session.request(method, f"http://127.0.0.1:{self.port}{path}", timeout=30, **kwargs)
        if r.status_code not in accept:
            raise RuntimeError(f"{method} {path}: {r.status_code} {r.text}")
        return r

    def close(self):
        self.session.close()
        self.proc.stdin.close()
        self.proc.wait(30)


def run_step(server, board, acq_root, name, previous, receiver_port, settle, perf_to=None):
    pid = server.proc.pid
    server.call("POST", "/acq", params={"name": name}, json={"metadata": METADATA})
    server.call("PUT", "/server/data-format", params={"model": "x", "events": EVENT_STOP, "answers": ANSWER_STOP})
    server.call("PUT", "/acq/output", params={"name": name})
    # The previous step's files go once its writer has closed them: tmpfs
    # would otherwise fill.
    if previous:
        shutil.rmtree(acq_root / previous, ignore_errors=True)
    rss_start = rss_mb(pid)
    peak = rss_start
    drops_before = socket_drops(pid, receiver_port)
    sent_before = board.sent
    usage_before = thread_usage(pid)
    perf = None
    if perf_to:
        perf = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "500", "--call-graph", "dwarf,8192",
                                 "-p", str(pid),
                                 "-o", str(perf_to)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
    started = time.monotonic()
    # On a loaded host the answer may miss its 50 ms (408): the board has the
    # command all the same.
    server.call("GET", "/board/raw", accept=(200, 408), json={"packages": [START_STREAM]})
    while True:
        peak = max(peak, rss_mb(pid))
        ready, _, _ = select.select([board.proc.stdout], [], [], 0.05)
        if ready:
            line = board.proc.stdout.readline()
            if line.startswith("streamed"):
                board.sent = int(line.split()[1])
                break
        if time.monotonic() - started > 120:
            raise TimeoutError("the stream did not end")
    streamed = time.monotonic()
    sent = board.sent - sent_before
    directory = acq_root / name
    stored = stored_events(directory)
    last_growth = streamed
    # Everything that will be stored is once the count stops growing for a
    # while (the writer flushes after 20 ms of quiet).
    while stored < sent and time.monotonic() - last_growth < 2.0 and time.monotonic() - streamed < 120:
        peak = max(peak, rss_mb(pid))
        time.sleep(0.02)
        now_stored = stored_events(directory)
        if now_stored != stored:
            stored = now_stored
            last_growth = time.monotonic()
    drops = socket_drops(pid, receiver_port) - drops_before
    cpu, busiest, waited, faults = usage_since(pid, usage_before)
    if perf:
        perf.send_signal(signal.SIGINT)
        perf.wait(60)
    time.sleep(settle)
    rss_after = rss_mb(pid)
    lost = sent - stored
    return {
        "sent": sent,
        "lost_pct": 100.0 * lost / sent if sent else 0.0,
        "drops": drops,
        "lag": last_growth - streamed,
        "stored_MBps": stored * EVENT_BYTES / (last_growth - started) / 1e6,
        "rss": (rss_start, peak, rss_after),
        "load1": load1(),
        "cpu": (cpu, busiest, waited, faults),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--modules", default="build/python", help="folder of the built zederid_or module")
    parser.add_argument("--sim-board", default="build/tests/support/sim_board")
    parser.add_argument("--root", default=tempfile.gettempdir(), help="where the acquisitions go (tmpfs: /dev/shm)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--steps", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=4)
    parser.add_argument("--rate", type=float, default=976563, help="events per second (976563: 1 GB/s)")
    parser.add_argument("--settle", type=float, default=2.0, help="idle seconds after each step before its RSS")
    parser.add_argument("--server-cpus", type=cpu_list, default=None, help="e.g. 0-3")
    parser.add_argument("--board-cpus", type=cpu_list, default=None, help="e.g. 4,5")
    parser.add_argument("--nice", type=int, default=None,
                        help="niceness of the server and the board (negative, as root, to go before other work)")
    parser.add_argument("--perf", type=pathlib.Path, default=None,
                        help="folder for a CPU profile of the server per step (perf record)")
    args = parser.parse_args()
    modules = str(pathlib.Path(args.modules).resolve())
    count = int(args.rate * args.seconds)

    print(f"{'run':>3} {'step':>4} {'sent':>8} {'lost%':>7} {'drops':>6} {'lag_s':>6} {'stored_MB/s':>11} "
          f"{'rss_start':>9} {'rss_peak':>8} {'rss_after':>9} {'cpu_s':>5} {'top_s':>5} {'wait_s':>6} {'kflt':>6} {'load1':>5}")
    worst = []
    for run in range(1, args.runs + 1):
        root = pathlib.Path(tempfile.mkdtemp(prefix="ingest-steps-", dir=args.root))
        (root / "acq").mkdir()
        log = open(root / "server.log", "w")
        server = Server(modules, root, args.server_cpus, args.nice, log)
        board = Board(args.sim_board, count, args.rate, args.board_cpus, args.nice)
        board.sent = 0
        receiver = free_udp_port()
        try:
            server.call("PUT", "/connection/udp", params={"board": f"127.0.0.1:{board.port}",
                                                         "receiver": f"127.0.0.1:{receiver}"})
            for step in range(1, args.steps + 1):
                previous = f"step{step - 1}" if step > 1 else None
                perf_to = args.perf / f"run{run}-step{step}.data" if args.perf else None
                r = run_step(server, board, root / "acq", f"step{step}", previous, receiver, args.settle, perf_to)
                worst.append(r["lost_pct"])
                s, p, a = r["rss"]
                cpu, busiest, waited, faults = r["cpu"]
                print(f"{run:>3} {step:>4} {r['sent']:>8} {r['lost_pct']:>7.3f} {r['drops']:>6} {r['lag']:>6.2f} "
                      f"{r['stored_MBps']:>11.0f} {s:>9.0f} {p:>8.0f} {a:>9.0f} {cpu:>5.1f} {busiest:>5.1f} "
                      f"{waited:>6.2f} {faults / 1000:>6.0f} {r['load1']:>5.1f}", flush=True)
        finally:
            board.close()
            server.close()
            log.close()
            shutil.rmtree(root, ignore_errors=True)
    print(f"worst step: {max(worst):.3f}% lost; steps over 0.1%: {sum(w > 0.1 for w in worst)} of {len(worst)}")


if __name__ == "__main__":
    main()
