#!/usr/bin/python3
"""Streams at board rate in steps into new acquisitions on one server, as a
physicist records run after run, and prints per step what was lost, how far
the writer fell behind and how much memory the server holds (figures for the
closing notes; not run by CI).

Each run starts a fresh server (a child process, so that its memory is its
own) and a board: the simulated board (--sender sim, datagrams paced one by
one through segmentation offload) or a board on a fast link (--sender burst,
benchmarks/workers/burst_sender.cpp: 44 datagrams of 1,456 bytes a system
call, 1 KiB events back to back across datagrams). Each step creates an
acquisition, sets the packager's data format again (a packager restart),
sets the output to the new acquisition and has the board stream for the
case's seconds at its rate of 1 KiB events. The previous step's folder is
deleted while the next one records, or (--delete-after) each step stops
the output and deletes its own folder once it is stored.

Several builds (--build LABEL=FOLDER, each with python/ and
tests/support/sim_board) run in turn, run by run and case by case
(--cases MB/s:seconds,...), each on a fresh server, so that their figures
share the host's state; the summary gives each build's first steps (a
user's first recording) apart from the later ones.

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

Examples (on tmpfs, ahead of other work on the host; --server-cpus and
--board-cpus give them CPUs of their own where the host has some to spare):
  # a fresh server's first step, two builds interleaved
  /usr/bin/python3 benchmarks/workers/ingest_steps.py --build before=../before/build \\
      --build after=build --cases 700:1,1000:1,700:4,1000:4 --steps 1 --runs 5 \\
      --root /dev/shm --nice -10
  # four 4-s steps at 1 GB/s from a board on a fast link
  /usr/bin/python3 benchmarks/workers/ingest_steps.py --build after=build --sender burst \\
      --delete-after --cases 1000:4 --steps 4 --runs 5 --root /dev/shm --nice -10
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
MB = 1e6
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


class SimBoard:
    """The simulated board: streams when the server sends it the start command."""

    def __init__(self, path, count, rate, cpus, niceness):
        command = [path, "--answer-stop-word", ANSWER_STOP, "--event-stop-word", EVENT_STOP,
                   "--event-size", str(EVENT_BYTES - 2), "--events", str(count), "--rate", str(rate),
                   "--offload"]
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     preexec_fn=placed(cpus, niceness))
        self.port = int(self.readline(10).split()[1])
        self.sent = 0

    def readline(self, limit):
        ready, _, _ = select.select([self.proc.stdout], [], [], limit)
        if not ready:
            raise TimeoutError("the board said nothing")
        return self.proc.stdout.readline()

    def start(self, server, receiver_port):
        # On a loaded host the answer may miss its 50 ms (408): the board has the
        # command all the same.
        server.call("GET", "/board/raw", accept=(200, 408), json={"packages": [START_STREAM]})

    def streamed(self, limit):
        """Whether the stream has ended (waiting at most `limit` s); updates `sent`."""
        ready, _, _ = select.select([self.proc.stdout], [], [], limit)
        if ready:
            line = self.proc.stdout.readline()
            if line.startswith("streamed"):
                self.sent = int(line.split()[1])
                return True
        return False

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


class BurstBoard(SimBoard):
    """A board on a fast link (burst_sender): told to stream on its standard input."""

    def __init__(self, path, count, rate, cpus, niceness):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     preexec_fn=placed(cpus, niceness))
        self.port = int(self.readline(10).split()[1])
        self.count, self.rate, self.sent = count, rate, 0

    def start(self, server, receiver_port):
        self.proc.stdin.write(f"stream 127.0.0.1:{receiver_port} {self.count} {self.rate}\n")
        self.proc.stdin.flush()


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


def run_step(server, board, acq_root, name, previous, receiver_port, settle, delete_after, perf_to=None):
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
    board.start(server, receiver_port)
    while not board.streamed(0.05):
        peak = max(peak, rss_mb(pid))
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
    if delete_after:
        server.call("PUT", "/acq/output")
        shutil.rmtree(directory, ignore_errors=True)
    time.sleep(settle)
    rss_after = rss_mb(pid)
    lost = sent - stored
    return {
        "sent": sent,
        "lost_pct": 100.0 * lost / sent if sent else 0.0,
        "drops": drops,
        "lag": last_growth - streamed,
        "stored_MBps": stored * EVENT_BYTES / (last_growth - started) / MB,
        "rss": (rss_start, peak, rss_after),
        "load1": load1(),
        "cpu": (cpu, busiest, waited, faults),
    }


def build_arg(text):
    label, _, folder = text.rpartition("=")
    folder = pathlib.Path(folder).resolve()
    return (label or folder.name, folder)


def case_list(text):
    """'700:1,1000:4' -> [(700.0, 1.0), (1000.0, 4.0)]: MB/s and seconds."""
    cases = []
    for part in text.split(","):
        rate, _, seconds = part.partition(":")
        cases.append((float(rate), float(seconds or 4)))
    return cases


def summary(results, labels):
    """Per case and build: the first steps' losses and drops, later steps
    over 0.1 %, RSS after the steps; with two builds, the pairs in which the
    first step of the second lost more."""
    print("\nsummary (lossless: at most 0.1 % lost)")
    cases = sorted({case for case, _ in results})
    for case in cases:
        for label in labels:
            runs = results.get((case, label), [])
            firsts = [r[0] for r in runs]
            later = [st for r in runs for st in r[1:]]
            line = (f"{case[0]:g} MB/s {case[1]:g} s {label}: first step lost% "
                    + ", ".join(f"{st['lost_pct']:.3f}" for st in firsts)
                    + " (drops " + ", ".join(str(st["drops"]) for st in firsts) + "), "
                    + f"lossless {sum(st['lost_pct'] <= 0.1 for st in firsts)} of {len(firsts)}")
            if later:
                line += (f"; later steps lossy {sum(st['lost_pct'] > 0.1 for st in later)} of {len(later)}, "
                         f"worst {max(st['lost_pct'] for st in later):.3f}%")
            after = [st["rss"][2] for r in runs for st in r]
            line += f"; rss after {min(after):.0f}-{max(after):.0f} MB"
            print(line)
        if len(labels) == 2:
            pairs = list(zip(results.get((case, labels[0]), []), results.get((case, labels[1]), [])))
            worse = sum(rb[0]["lost_pct"] > ra[0]["lost_pct"] for ra, rb in pairs)
            print(f"{case[0]:g} MB/s {case[1]:g} s: first step of {labels[1]} lost more than {labels[0]} "
                  f"in {worse} of {len(pairs)} pairs")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", dest="builds", type=build_arg, action="append", default=None,
                        help="LABEL=FOLDER of a build (python/ and tests/support/sim_board); repeat to "
                             "compare builds, run in turn [build]")
    parser.add_argument("--sender", choices=("sim", "burst"), default="sim",
                        help="the simulated board, or a board on a fast link (burst_sender)")
    parser.add_argument("--burst-sender", default="build/benchmarks/workers/workers_burst_sender")
    parser.add_argument("--root", default=tempfile.gettempdir(), help="where the acquisitions go (tmpfs: /dev/shm)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--steps", type=int, default=4)
    parser.add_argument("--cases", type=case_list, default=[(1000.0, 4.0)],
                        help="MB/s:seconds of each step, comma-separated; each case on fresh servers [1000:4]")
    parser.add_argument("--delete-after", action="store_true",
                        help="each step stops the output and deletes its folder once stored")
    parser.add_argument("--settle", type=float, default=2.0, help="idle seconds after each step before its RSS")
    parser.add_argument("--server-cpus", type=cpu_list, default=None, help="e.g. 0-3")
    parser.add_argument("--board-cpus", type=cpu_list, default=None, help="e.g. 4,5")
    parser.add_argument("--nice", type=int, default=None,
                        help="niceness of the server and the board (negative, as root, to go before other work)")
    parser.add_argument("--perf", type=pathlib.Path, default=None,
                        help="folder for a CPU profile of the server per step (perf record)")
    args = parser.parse_args()
    builds = args.builds or [build_arg("build")]

    print(f"{'run':>3} {'build':>8} {'MB/s':>5} {'s':>3} {'step':>4} {'sent':>8} {'lost%':>7} {'drops':>6} "
          f"{'lag_s':>6} {'stored_MB/s':>11} {'rss_start':>9} {'rss_peak':>8} {'rss_after':>9} {'cpu_s':>5} "
          f"{'top_s':>5} {'wait_s':>6} {'kflt':>6} {'load1':>5}")
    results = {}
    for run in range(1, args.runs + 1):
        for rate_mb, seconds in args.cases:
            rate = rate_mb * MB / EVENT_BYTES
            count = int(rate * seconds)
            for label, folder in builds:
                steps = run_server(args, label, folder, run, rate, count)
                results.setdefault(((rate_mb, seconds), label), []).append(steps)
                for step, r in enumerate(steps, 1):
                    s, p, a = r["rss"]
                    cpu, busiest, waited, faults = r["cpu"]
                    print(f"{run:>3} {label:>8} {rate_mb:>5.0f} {seconds:>3g} {step:>4} {r['sent']:>8} "
                          f"{r['lost_pct']:>7.3f} {r['drops']:>6} {r['lag']:>6.2f} {r['stored_MBps']:>11.0f} "
                          f"{s:>9.0f} {p:>8.0f} {a:>9.0f} {cpu:>5.1f} {busiest:>5.1f} {waited:>6.2f} "
                          f"{faults / 1000:>6.0f} {r['load1']:>5.1f}", flush=True)
    summary(results, [label for label, _ in builds])


def run_server(args, label, folder, run, rate, count):
    """One fresh server of the build in `folder` and its board; the steps' figures."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="ingest-steps-", dir=args.root))
    (root / "acq").mkdir()
    log = open(root / "server.log", "w")
    server = Server(str(folder / "python"), root, args.server_cpus, args.nice, log)
    if args.sender == "burst":
        board = BurstBoard(args.burst_sender, count, rate, args.board_cpus, args.nice)
    else:
        board = SimBoard(str(folder / "tests/support/sim_board"), count, rate, args.board_cpus, args.nice)
    receiver = free_udp_port()
    steps = []
    try:
        server.call("PUT", "/connection/udp", params={"board": f"127.0.0.1:{board.port}",
                                                     "receiver": f"127.0.0.1:{receiver}"})
        for step in range(1, args.steps + 1):
            previous = f"step{step - 1}" if step > 1 and not args.delete_after else None
            perf_to = args.perf / f"{label}-run{run}-step{step}.data" if args.perf else None
            steps.append(run_step(server, board, root / "acq", f"step{step}", previous, receiver, args.settle,
                                  args.delete_after, perf_to))
    finally:
        board.close()
        server.close()
        log.close()
        shutil.rmtree(root, ignore_errors=True)
    return steps


if __name__ == "__main__":
    main()
