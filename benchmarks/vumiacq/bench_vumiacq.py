#!/usr/bin/python3
"""Throughput of the vumiacq module on synthetic acquisitions; prints figures.

* raw_event(i) over every event vs. a hand-written numpy reader (np.memmap
  of the .idx/.bin files) yielding the same bytes per event: 1 million
  64-byte events, and 100,000 lorim96 events (12,698 bytes);
* `for ev in acq` and `acq[a:b]` (parsed events) per board model, with the
  time split into reading, parsing and building Python objects, the first two
  measured without Python by vumiacq_read_bench (same reader and parser).

Usage: /usr/bin/python3 benchmarks/vumiacq/bench_vumiacq.py [--build DIR]
       [--scale F] [--workdir DIR]
The build directory holds python/ (the module) and the benchmark program.
"""
from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))

import numpy as np  # noqa: E402

import acqgen  # noqa: E402

CHUNK_CAPACITY = 500_000_000


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def write_uniform(root: pathlib.Path, params: dict, event: bytes, count: int) -> pathlib.Path:
    """`count` copies of `event`, split into chunks as the server would (500 MB)."""
    root.mkdir(parents=True, exist_ok=True)
    text = acqgen.metadata_text(params)
    (root / "metadata.yml").write_text(text)
    head = 8 + len(text.encode())
    per_chunk = max(1, (CHUNK_CAPACITY - head - 1) // len(event))
    number, left = 0, count
    while left:
        take = min(left, per_chunk)
        acqgen.write_uniform_chunk(root, number, event, take, text.encode())
        left -= take
        number += 1
    return root


def numpy_read_all(root: pathlib.Path) -> int:
    """What an analyst writes by hand: memmap both files, slice out each event."""
    n = 0
    chunk = 0
    while (root / f"{chunk}.idx").exists() and (root / f"{chunk}.bin").exists():
        idx = np.memmap(root / f"{chunk}.idx", dtype="<u4", mode="r").reshape(-1, 2)
        data = np.memmap(root / f"{chunk}.bin", dtype=np.uint8, mode="r")
        for i in range(len(idx)):
            off, ln = idx[i]
            ev = data[off:off + ln].tobytes()
            n += 1
        del ev
        chunk += 1
    return n


def raw_event_all(acq, total: int) -> None:
    raw_event = acq.raw_event
    for i in range(total):
        raw_event(i)["rawdata"]


def cpp_figures(bench: pathlib.Path, named: dict[str, pathlib.Path]) -> dict[str, float]:
    """events/s of read/<name>, read_parse/<name> and read_event/<name>."""
    if not bench.exists():
        print(f"(no {bench}: reading/parsing split not measured)")
        return {}
    out = subprocess.run(
        [str(bench), "--benchmark_format=json", "--benchmark_min_time=1"]
        + [f"{k}={v}" for k, v in named.items()],
        check=True, capture_output=True, text=True).stdout
    return {b["name"].removesuffix("/real_time"): b["items_per_second"]
            for b in json.loads(out)["benchmarks"]}


def model_events():
    """(name, params, one event) of a realistic size per parser family."""
    p = acqgen.make_params
    cases = []
    params = p("lorim96", 96, 64, 1)
    cases.append(("lorim96", params, acqgen.encode_lorim96(params)[0]))
    params = p("pexa16", 16, 64, 1)
    cases.append(("pexa16", params, acqgen.encode_pexa16(params)[0]))
    params = p("brisel_brisa", 8, 64, 32)
    cases.append(("brisel_brisa", params, acqgen.encode_brisel(
        params, [(c, [(k % 4, k) for k in range(8)]) for c in range(2)])[0]))
    params = p("sorrik", 8, 64, 16)
    cases.append(("sorrik", params, acqgen.encode_sorrikv1(
        params, [(b, [(0, 1), (1, 2), (2, 3), (3, 4)]) for b in range(2)])[0]))
    params = p("tolvanev3", 4, 64, 64)
    cases.append(("tolvanev3", params, acqgen.encode_tolvanev3(
        params, [[(c, w) for c in range(4)] for w in range(8)])[0]))
    params = p("quelixv3", 4, 8, 32)
    cases.append(("quelixv3", params, acqgen.encode_quelixv3(params, [0, 1, 2, 3], 2)[0]))
    params = p("quelixv3s", 8, 16, 64)
    cases.append(("quelixv3s", params, acqgen.encode_quelixv3s(
        params, [[(c % 4, w) for c in range(8)] for w in range(3)])[0]))
    params = p("vindelv2_eval", 8, 64, 32)
    cases.append(("vindelv2_eval", params, acqgen.encode_vindelv1(
        params, [(k % 8, 100 + k, k) for k in range(10)])[0]))
    return cases


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies every event count")
    ap.add_argument("--workdir", default=None, help="where to write the acquisitions")
    args = ap.parse_args()
    build = pathlib.Path(args.build)
    sys.path.insert(0, os.environ.get("VUMI_PYTHON_DIR", str(build / "python")))
    import vumiacq

    bench = build / "benchmarks" / "vumiacq" / "vumiacq_read_bench"
    work = tempfile.TemporaryDirectory(dir=args.workdir)
    base = pathlib.Path(work.name)
    n_small = int(1_000_000 * args.scale)
    n_lorim = int(100_000 * args.scale)
    n_model = int(20_000 * args.scale)

    # 64-byte events: valid quelixv3 events (1 channel, 1 window of 27 samples).
    small_params = acqgen.make_params("quelixv3", 1, 8, 27)
    small = acqgen.encode_quelixv3(small_params, [0], 1)[0]
    assert len(small) == 64
    acqs = {"raw64": write_uniform(base / "raw64", small_params, small, n_small)}
    cases = model_events()
    for name, params, event in cases:
        count = n_lorim if name == "lorim96" else n_model
        acqs[name] = write_uniform(base / name, params, event, count)

    os.sync()  # no write-back of the new files while measuring
    print("== raw_event(i) loop vs numpy memmap hand-read ==")
    print(f"{'acquisition':<12} {'events':>9} {'bytes':>6} {'raw_event ev/s':>15} "
          f"{'numpy ev/s':>12} {'ratio':>6}")
    for name in ("raw64", "lorim96"):
        acq = vumiacq.Acquisition(acqs[name])
        total = len(acq)
        assert acq.raw_event(total - 1)["rawdata"] == (
            small if name == "raw64" else cases[0][2])
        t_raw = timed(lambda: raw_event_all(acq, total))
        t_np = timed(lambda: numpy_read_all(acqs[name]))
        size = len(acq.raw_event(0)["rawdata"])
        print(f"{name:<12} {total:>9} {size:>6} {total / t_raw:>15,.0f} {total / t_np:>12,.0f} "
              f"{t_raw / t_np:>6.2f}")

    figures = cpp_figures(bench, acqs)
    print()
    print("== parsed events: `for ev in acq` and `acq[a:a+1000]` ==")
    print("(split: C++ reading and parsing as measured without Python; objects = the rest")
    print(f"{'model':<14} {'events':>8} {'bytes':>6} {'iter ev/s':>11} {'slice ev/s':>11} "
          f"{'read ev/s':>11} {'read+parse':>11}   split of iteration: read/parse/objects")
    for name in ["raw64"] + [c[0] for c in cases]:
        acq = vumiacq.Acquisition(acqs[name])
        total = len(acq)
        size = len(acq.raw_event(0)["rawdata"])

        def iterate():
            for _ in acq:
                pass

        t_iter = timed(iterate)
        # Slices of 1000 events, each list dropped before the next.
        block = 1000

        sliced = min(total, 20 * block)  # enough for a stable rate

        def slice_all():
            for a in range(0, sliced, block):
                acq[a:a + block]

        t_slice = timed(slice_all) * total / sliced
        read = figures.get(f"read/{name}")
        read_parse = figures.get(f"read_parse/{name}")
        line = (f"{acqs[name].name if name != 'raw64' else 'quelixv3(64B)':<14} {total:>8} "
                f"{size:>6} {total / t_iter:>11,.0f} {total / t_slice:>11,.0f}")
        if read and read_parse:
            t_read = total / read
            t_parse = total / read_parse - t_read
            t_obj = t_iter - t_read - t_parse
            line += (f" {read:>11,.0f} {read_parse:>11,.0f}   "
                     f"{100 * t_read / t_iter:.0f}% / {100 * t_parse / t_iter:.0f}% / "
                     f"{100 * t_obj / t_iter:.0f}%")
        print(line)
    if figures:
        print()
        print("store read_event(i) per call (C++, walks the chunks and opens files each time):")
        for name in ("raw64", "lorim96"):
            print(f"  {name}: {figures.get('read_event/' + name, 0):,.0f} ev/s")
    work.cleanup()


if __name__ == "__main__":
    main()
