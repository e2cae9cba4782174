#!/usr/bin/env python3
"""What the road's warm reserves cost outside a stream, per build (figures
for the closing notes; not run by CI).

Each run starts two fresh servers of each build (child processes, so that
their memory is their own), each linked to the simulated board on loopback:

  stall     the output set before the data format; then PUT
            /server/data-format while a client opens a new connection for
            each GET, back to back. Prints the PUT's time and the GETs'
            times that overlap it (max, median; their count), and the GETs'
            median before it.
  output    the data format set, then the first PUT /acq/output (its time:
            the reserves made before its reply) and a second one.
  rss       the server's resident memory (MB): linked with a data format
            and no output (idle), with the output set, and --after s once
            the output is cleared.
  cycles    the data format set, --rounds rounds of PUT /acq/output with a
            name then without one, back to back: the server's CPU seconds
            (all threads) and the wall time per round.
  reset     the data format set, the output set and cleared once; then 10
            times: a clear, --gap s of quiet, and a set (its time: median,
            max).
  race      --clients clients each set the output to a name of its own and
            clear it, by PUT without a name or by deleting and creating the
            acquisition again, for --seconds s; meanwhile another client
            sets the output to a name of its own every 0.1 s (its times:
            median, max). Prints the cores the server held, and the answers
            that were no 200 (408: timed out) of both.
  names     --clients clients on 400 names create, delete and set the output
            at random (4:3:1) for --seconds s: the PUT /acq/output answered
            408 (timed out) of all, and the answers of each kind.

Example, three builds interleaved:
  /usr/bin/python3 benchmarks/workers/reserve_costs.py --build base=/work/ref/base/build \\
      --build last=/work/ref/last/build --build after=build --runs 3
  # the set and clear cases only
  /usr/bin/python3 benchmarks/workers/reserve_costs.py --build after=build --cases cycles,reset,race --clients 4
"""
import argparse
import http.client
import pathlib
import random
import shutil
import statistics
import sys
import tempfile
import threading
import time

import requests

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import ingest_steps as steps  # noqa: E402


def probe(port, stop, out):
    """GETs, each on a new connection, until `stop`: (start, seconds) each."""
    while not stop.is_set():
        started = time.monotonic()
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        connection.request("GET", "/the/route/does/not/matter")
        connection.getresponse().read()
        connection.close()
        out.append((started, time.monotonic() - started))


class Linked:
    """A fresh server of a build, linked to a fresh simulated board, with one acquisition."""

    def __init__(self, folder, root, name):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix=f"reserve-costs-{name}-", dir=root))
        (self.root / "acq").mkdir()
        self.log = open(self.root / "server.log", "w")
        self.server = steps.Server(str(folder / "python"), self.root, None, None, self.log)
        self.board = steps.SimBoard(str(folder / "tests/support/sim_board"), 1, 1, None, None)
        receiver = steps.free_udp_port()
        self.server.call("PUT", "/connection/udp", params={"board": f"127.0.0.1:{self.board.port}",
                                                          "receiver": f"127.0.0.1:{receiver}"})
        self.server.call("POST", "/acq", params={"name": "a"}, json={"metadata": steps.METADATA})

    def timed(self, method, path, **kwargs):
        started = time.monotonic()
        self.server.call(method, path, **kwargs)
        return started, time.monotonic() - started

    def set_format(self):
        return self.timed("PUT", "/server/data-format",
                          params={"model": "x", "events": steps.EVENT_STOP, "answers": steps.ANSWER_STOP})

    def rss(self):
        return steps.rss_mb(self.server.proc.pid)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.board.close()
        self.server.close()
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)


def stall(folder, root):
    with Linked(folder, root, "stall") as linked:
        linked.timed("PUT", "/acq/output", params={"name": "a"})
        samples, stop = [], threading.Event()
        prober = threading.Thread(target=probe, args=(linked.server.port, stop, samples))
        prober.start()
        time.sleep(0.5)
        started, put_s = linked.set_format()
        time.sleep(0.5)
        stop.set()
        prober.join()
        ended = started + put_s
        during = [s for t, s in samples if t <= ended and t + s >= started]
        before = [s for t, s in samples if t + s < started]
        return put_s, max(during), statistics.median(during), len(during), statistics.median(before)


def output_and_rss(folder, root, after):
    with Linked(folder, root, "output") as linked:
        linked.set_format()
        time.sleep(1.0)
        idle = linked.rss()
        _, first = linked.timed("PUT", "/acq/output", params={"name": "a"})
        _, second = linked.timed("PUT", "/acq/output", params={"name": "a"})
        time.sleep(1.0)
        with_output = linked.rss()
        linked.timed("PUT", "/acq/output")
        time.sleep(after)
        return first, second, idle, with_output, linked.rss()


def server_cpu(pid):
    return steps.usage_since(pid, {})[0]


def cycles(folder, root, rounds):
    with Linked(folder, root, "cycles") as linked:
        linked.set_format()
        time.sleep(0.5)
        pid = linked.server.proc.pid
        cpu0, wall0 = server_cpu(pid), time.monotonic()
        for _ in range(rounds):
            linked.server.call("PUT", "/acq/output", params={"name": "a"})
            linked.server.call("PUT", "/acq/output")
        return (server_cpu(pid) - cpu0) / rounds, (time.monotonic() - wall0) / rounds


def reset(folder, root, gap):
    with Linked(folder, root, "reset") as linked:
        linked.set_format()
        linked.server.call("PUT", "/acq/output", params={"name": "a"})
        times = []
        for _ in range(10):
            linked.server.call("PUT", "/acq/output")
            time.sleep(gap)
            times.append(linked.timed("PUT", "/acq/output", params={"name": "a"})[1])
        return statistics.median(times), max(times)


def racer(port, name, stop, statuses, by_deletion):
    session = requests.Session()
    session.trust_env = False
    url = f"http://127.0.0.1:{port}"
    round_ = 0
    while not stop.is_set():
        round_ += 1
        calls = [("PUT", "/acq/output", {"name": name})]
        if by_deletion and round_ % 2:
            calls += [("DELETE", "/acq", {"name": name}), ("POST", "/acq", {"name": name})]
        else:
            calls += [("PUT", "/acq/output", {})]
        for method, path, params in calls:
            kwargs = {"json": {"metadata": steps.METADATA}} if method == "POST" else {}
            try:
                r = session.request(method, url + path, params=params, timeout=30, **kwargs)
                statuses[r.status_code] = statuses.get(r.status_code, 0) + 1
            except requests.RequestException:
                statuses["error"] = statuses.get("error", 0) + 1
    session.close()


def race(folder, root, clients, seconds):
    with Linked(folder, root, "race") as linked:
        linked.set_format()
        names = [f"c{i}" for i in range(clients)]
        for name in names + ["probe"]:
            linked.server.call("POST", "/acq", params={"name": name}, json={"metadata": steps.METADATA})
        pid = linked.server.proc.pid
        stop = threading.Event()
        per_client = [{} for _ in names]  # each racer counts its own statuses
        threads = [threading.Thread(target=racer, args=(linked.server.port, name, stop, per_client[i], i % 2 == 1))
                   for i, name in enumerate(names)]
        cpu0, wall0 = server_cpu(pid), time.monotonic()
        for t in threads:
            t.start()
        times, probe_statuses = [], {}
        session = requests.Session()
        session.trust_env = False
        while time.monotonic() - wall0 < seconds:
            started = time.monotonic()
            r = session.put(f"http://127.0.0.1:{linked.server.port}/acq/output", params={"name": "probe"},
                            timeout=30)
            times.append(time.monotonic() - started)
            probe_statuses[r.status_code] = probe_statuses.get(r.status_code, 0) + 1
            time.sleep(0.1)
        stop.set()
        for t in threads:
            t.join()
        cores = (server_cpu(pid) - cpu0) / (time.monotonic() - wall0)
        session.close()
        statuses = {}
        for counts in per_client:
            for k, n in counts.items():
                statuses[k] = statuses.get(k, 0) + n
        others = sum(n for k, n in statuses.items() if k != 200)
        return (cores, statistics.median(times), max(times), len(times),
                sum(n for k, n in probe_statuses.items() if k != 200), others, sum(statuses.values()))


def names_race(folder, root, clients, seconds):
    with Linked(folder, root, "names") as linked:
        linked.set_format()
        names = [f"n{i}" for i in range(400)]
        deadline = time.monotonic() + seconds
        per_client = [{} for _ in range(clients)]

        def run(seed, counts):
            rng = random.Random(seed)
            session = requests.Session()
            session.trust_env = False
            url = f"http://127.0.0.1:{linked.server.port}"
            while time.monotonic() < deadline:
                kind, name = rng.choices(["create", "delete", "output"], [4, 3, 1])[0], rng.choice(names)
                try:
                    if kind == "create":
                        r = session.post(url + "/acq", params={"name": name}, json={"metadata": steps.METADATA},
                                         timeout=30)
                    elif kind == "delete":
                        r = session.delete(url + "/acq", params={"name": name}, timeout=30)
                    else:
                        r = session.put(url + "/acq/output", params={"name": name}, timeout=30)
                    status = r.status_code
                except requests.RequestException:
                    status = "error"
                counts[kind, status] = counts.get((kind, status), 0) + 1
            session.close()

        threads = [threading.Thread(target=run, args=(i, per_client[i])) for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        statuses = {}
        for counts in per_client:
            for k, n in counts.items():
                statuses[k] = statuses.get(k, 0) + n
        outputs = sum(n for (kind, _), n in statuses.items() if kind == "output")
        return statuses.get(("output", 408), 0), outputs, dict(sorted(statuses.items(), key=str))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", dest="builds", type=steps.build_arg, action="append", default=None,
                        help="LABEL=FOLDER of a build (python/ and tests/support/sim_board); repeat [build]")
    parser.add_argument("--root", default=tempfile.gettempdir(), help="where the acquisitions go")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--after", type=float, default=30.0, help="seconds after clearing the output for its RSS")
    parser.add_argument("--cases", default="stall,output,cycles,reset,race",
                        help="comma-separated: stall, output (with rss), cycles, reset, race, names")
    parser.add_argument("--rounds", type=int, default=200, help="set and clear rounds of `cycles`")
    parser.add_argument("--gap", type=float, default=0.5, help="seconds between a clear and the set of `reset`")
    parser.add_argument("--clients", type=int, default=4, help="clients setting and clearing in `race`")
    parser.add_argument("--seconds", type=float, default=10.0, help="length of `race`")
    args = parser.parse_args()
    builds = args.builds or [steps.build_arg("build")]
    cases = args.cases.split(",")
    for run in range(1, args.runs + 1):
        for label, folder in builds:
            head = f"run {run} {label:>6} load1 {steps.load1():>5.1f} |"
            if "stall" in cases:
                put_s, get_max, get_med, gets, get_before = stall(folder, args.root)
                print(f"{head} stall: fmt_put {put_s * 1e3:.1f} ms, GETs meanwhile max {get_max * 1e3:.1f} "
                      f"median {get_med * 1e3:.2f} ms ({gets}), before {get_before * 1e3:.2f} ms", flush=True)
            if "output" in cases:
                first, second, idle, with_output, cleared = output_and_rss(folder, args.root, args.after)
                print(f"{head} output: 1st {first * 1e3:.1f} ms, 2nd {second * 1e3:.1f} ms | rss MB idle "
                      f"{idle:.0f}, output set {with_output:.0f}, {args.after:.0f} s after clearing {cleared:.0f}",
                      flush=True)
            if "cycles" in cases:
                cpu, wall = cycles(folder, args.root, args.rounds)
                print(f"{head} cycles ({args.rounds}): server CPU {cpu * 1e3:.2f} ms/round, "
                      f"wall {wall * 1e3:.2f} ms/round", flush=True)
            if "reset" in cases:
                median, most = reset(folder, args.root, args.gap)
                print(f"{head} reset (gap {args.gap} s): set after a clear median {median * 1e3:.1f} ms, "
                      f"max {most * 1e3:.1f} ms", flush=True)
            if "race" in cases:
                cores, median, most, count, probe_bad, bad, total = race(folder, args.root, args.clients,
                                                                         args.seconds)
                print(f"{head} race ({args.clients} clients, {args.seconds:.0f} s): server {cores:.2f} cores, "
                      f"other's PUT median {median * 1e3:.1f} ms max {most * 1e3:.1f} ms ({count}, "
                      f"{probe_bad} not 200), racers' answers not 200: {bad} of {total}", flush=True)
            if "names" in cases:
                timed_out, outputs, statuses = names_race(folder, args.root, args.clients, args.seconds)
                print(f"{head} names ({args.clients} clients, {args.seconds:.0f} s): PUT /acq/output 408 "
                      f"{timed_out} of {outputs}; {statuses}", flush=True)


if __name__ == "__main__":
    main()
