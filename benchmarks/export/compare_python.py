"""Timings of vumiacq.export_csv against pandas.DataFrame.to_csv, and of
vumiacq.ecc_check against a vectorised numpy model. Not run by CI.

Usage: /usr/bin/python3 benchmarks/export/compare_python.py [EVENTS]
(VUMI_PYTHON_DIR names the folder holding the built vumiacq module.)
"""
import os
import pathlib
import struct
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [os.environ.get("VUMI_PYTHON_DIR", str(ROOT / "build" / "python")),
                str(ROOT / "tests" / "support")]

import acqgen  # noqa: E402
import vumiacq  # noqa: E402

CHANNELS, SAMPLES, WINDOWS = 16, 32, 2


def brisel_event(rng):
    """16 channels on one chip, two windows of 32 samples each."""
    words = [0, 0, 0]
    for c in range(CHANNELS):
        for w in range(WINDOWS):
            words.append((c << 8) | (10 + w))
            words += rng.integers(0, 4096, SAMPLES).tolist()
    words.append(0xFFFF)
    return struct.pack(f">{len(words)}H", *words)


def best_of(n, fn):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def dir_size(d):
    return sum(p.stat().st_size for p in pathlib.Path(d).iterdir())


def csv_comparison(tmp, events, pandas_events):
    rng = np.random.default_rng(1)
    params = acqgen.make_params("brisel_brisa", CHANNELS, 64, SAMPLES, num_chips=1, chanmask=0x0F00)
    acq_dir = pathlib.Path(tmp) / "bench"
    acqgen.write_acquisition(acq_dir, params)
    acqgen.write_uniform_chunk(acq_dir, 0, brisel_event(rng), events)
    acq = vumiacq.Acquisition(acq_dir)
    out = pathlib.Path(tmp) / "out"
    out.mkdir()

    t_all = best_of(2, lambda: vumiacq.export_csv(acq, range(events), out, False))
    size_all = dir_size(out)
    for p in out.iterdir():
        p.unlink()
    t_small = best_of(3, lambda: vumiacq.export_csv(acq, range(pandas_events), out, False))
    size_small = dir_size(out)

    # The same table as a DataFrame (read back from the export), written by
    # pandas in the same groups of 1000 events.
    try:
        import pandas as pd
    except ImportError:
        pd = None
    t_pandas = None
    if pd is not None:
        frames = [pd.read_csv(out / f"bench (chunk {k}).csv", dtype=np.float32)
                  for k in range((pandas_events + 999) // 1000)]
        pout = pathlib.Path(tmp) / "pandas"
        pout.mkdir()

        def write_pandas():
            for k, df in enumerate(frames):
                df.to_csv(pout / f"bench (chunk {k}).csv", index=False)

        t_pandas = best_of(2, write_pandas)

    # Raw write speed of the same number of bytes, 1 MiB writes.
    block = b"x" * (1 << 20)
    raw = pathlib.Path(tmp) / "raw"

    def write_raw():
        with open(raw, "wb") as f:
            left = size_all
            while left:
                n = min(left, len(block))
                f.write(block[:n])
                left -= n

    t_raw = best_of(2, write_raw)
    raw.unlink()

    print(f"CSV: {events} events, {size_all / 1e6:.0f} MB: vumiacq.export_csv {t_all:.2f} s "
          f"({size_all / t_all / 1e6:.0f} MB/s, {events / t_all:,.0f} events/s); "
          f"raw write {t_raw:.2f} s ({size_all / t_raw / 1e6:.0f} MB/s); export/raw time {t_all / t_raw:.1f}x")
    if t_pandas is not None:
        print(f"CSV: {pandas_events} events, {size_small / 1e6:.0f} MB: vumiacq.export_csv {t_small:.2f} s, "
              f"pandas to_csv {t_pandas:.2f} s: vumiacq {t_pandas / t_small:.1f}x faster")
    else:
        print("pandas not installed: no comparison")


# ---------------------------------------------------------------------------
# ECC

FRAME, BLOCK, PART = 131140, 8196, 8192
MASKS = (0x055B, 0x0A6D, 0x138E, 0x23F0)
TABLE = np.array([0, 10, 11, 0, 12, 1, 2, 3, 13, 4, 5, 6, 7, 8, 9, 15], dtype=np.uint8)


def parity16(x):
    x = x ^ (x >> 8)
    x = x ^ (x >> 4)
    x = x ^ (x >> 2)
    x = x ^ (x >> 1)
    return x & 1


def numpy_ecc_check(buf):
    frames = -(-(len(buf) - 2) // FRAME)
    starts = np.array([(k // 16) * FRAME + (k % 16) * BLOCK + 3 for k in range(16 * frames)])
    arr = np.frombuffer(buf, dtype=np.uint8)
    parts = arr[starts[:, None] + np.arange(PART)]  # (parts, 8192)
    w = parts.view("<u2").astype(np.uint16)  # (parts, 4096)
    idx = sum((parity16(w & m) << i) for i, m in enumerate(MASKS)).astype(np.uint8)
    odd = parity16(w).astype(np.uint8)
    kk, jj = np.nonzero((idx != 0) | (odd != 0))
    words = w[kk, jj]
    bits = TABLE[idx[kk, jj]]
    flag = odd[kk, jj]
    corrected = np.where(flag == 1, words ^ (np.uint16(1) << bits.astype(np.uint16)), words)
    offs = 2 * jj
    return list(zip(offs.tolist(), (starts[kk] + offs).tolist(), words.tolist(),
                    corrected.tolist(), bits.tolist(), flag.tolist()))


def ecc_comparison():
    rng = np.random.default_rng(5)
    buf = bytearray(6 * FRAME)
    for pos in rng.integers(0, len(buf), 200):
        buf[pos] ^= 1 << int(rng.integers(0, 8))
    buf = bytes(buf)
    assert numpy_ecc_check(buf) == vumiacq.ecc_check(buf)
    t_ours = best_of(50, lambda: vumiacq.ecc_check(buf))
    t_np = best_of(10, lambda: numpy_ecc_check(buf))
    print(f"ECC: ecc_check of 6 frames ({len(buf)} bytes): vumiacq {t_ours * 1e3:.2f} ms "
          f"({len(buf) / t_ours / 1e9:.2f} GB/s), numpy {t_np * 1e3:.2f} ms: "
          f"vumiacq {t_np / t_ours:.1f}x faster")


if __name__ == "__main__":
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    with tempfile.TemporaryDirectory() as tmp:
        csv_comparison(tmp, n, min(n, 10_000))
    ecc_comparison()
