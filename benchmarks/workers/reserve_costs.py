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

Example, three builds interleaved:
  /usr/bin/python3 benchmarks/workers/reserve_costs.py --build base=/work/ref/base/build \\
      --build last=/work/ref/last/build --build after=build --runs 3
"""
import argparse
import http.client
import pathlib
import shutil
import statistics
import sys
import tempfile
import threading
import time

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

    def close(self):
        self.board.close()
        self.server.close()
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)


def stall(folder, root):
    linked = Linked(folder, root, "stall")
    try:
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
    finally:
        linked.close()


def output_and_rss(folder, root, after):
    linked = Linked(folder, root, "output")
    try:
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
    finally:
        linked.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", dest="builds", type=steps.build_arg, action="append", default=None,
                        help="LABEL=FOLDER of a build (python/ and tests/support/sim_board); repeat [build]")
    parser.add_argument("--root", default=tempfile.gettempdir(), help="where the acquisitions go")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--after", type=float, default=30.0, help="seconds after clearing the output for its RSS")
    args = parser.parse_args()
    builds = args.builds or [steps.build_arg("build")]
    print(f"{'run':>3} {'build':>6} | {'fmt_put_ms':>10} {'get_max_ms':>10} {'get_med_ms':>10} {'gets':>4} "
          f"{'get_before_ms':>13} | {'out_1st_ms':>10} {'out_2nd_ms':>10} | {'rss_idle':>8} {'rss_out':>7} "
          f"{'rss_cleared':>11} {'load1':>5}")
    for run in range(1, args.runs + 1):
        for label, folder in builds:
            put_s, get_max, get_med, gets, get_before = stall(folder, args.root)
            first, second, idle, with_output, cleared = output_and_rss(folder, args.root, args.after)
            print(f"{run:>3} {label:>6} | {put_s * 1e3:>10.1f} {get_max * 1e3:>10.1f} {get_med * 1e3:>10.2f} "
                  f"{gets:>4} {get_before * 1e3:>13.2f} | {first * 1e3:>10.1f} {second * 1e3:>10.1f} | "
                  f"{idle:>8.0f} {with_output:>7.0f} {cleared:>11.0f} {steps.load1():>5.1f}", flush=True)


if __name__ == "__main__":
    main()
