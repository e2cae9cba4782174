"""Hostile calibration files: small files whose pickles would make an
unpickler keep gigabytes of marks, memo entries or empty values. Each is
refused by both decoders (the calibration properties and the pedestals of
the CSV export) inside a child process held to 256 MB of address space."""
import gzip
import os
import pickle
import pathlib
import subprocess
import sys
import textwrap

import pytest

import acqgen
import vumiacq

MODULES_DIR = str(pathlib.Path(vumiacq.__file__).resolve().parent)
SUPPORT_DIR = str(pathlib.Path(acqgen.__file__).resolve().parent)
MEMORY_CAP = 256 << 20
# The sanitizer reserves terabytes of address space: no cap can hold there.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

HOSTILE = {
    # One mark kept per byte.
    "marks": b"\x80\x04" + b"(" * (64 << 20) + b".",
    # One memo entry per byte, all for the same list.
    "memoize": b"\x80\x04]" + b"\x94" * (48 << 20) + b".",
    # One empty list per byte.
    "empty_lists": b"\x80\x04" + b"]" * (8 << 20) + b".",
    # A memo index that sizes the memo table: 29 bytes once compressed.
    "memo_index": b"\x80\x02]r\x00\x00\x00\x10.",
}

CHILD = """
import pickle, resource, sys
sys.path[:0] = [{modules!r}, {support!r}]
if {cap}:
    resource.setrlimit(resource.RLIMIT_AS, ({cap}, {cap}))
import vumiacq
acq = vumiacq.Acquisition({root!r})
try:
    acq.pedestals_calibration
except pickle.UnpicklingError as e:
    print("property refused:", e)
# The export reads the same file with its own decoder, which leaves the
# values uncorrected when the pedestals cannot be used.
vumiacq.export_csv(acq, [], {out!r}, True)
print("export done")
"""


def _gzip_of_repeats(head: bytes, piece: bytes, count: int, tail: bytes) -> bytes:
    """gzip of head + piece * count + tail, without holding the inflated bytes."""
    import zlib
    z = zlib.compressobj(6, zlib.DEFLATED, 31)
    out = [z.compress(head)]
    block = piece * max(1, (1 << 20) // len(piece))
    per_block = len(block) // len(piece)
    left = count
    while left >= per_block:
        out.append(z.compress(block))
        left -= per_block
    out.append(z.compress(piece * left + tail))
    out.append(z.flush())
    return b"".join(out)


# Small files that inflate to a gigabyte of values (None each costs a
# reference). Python's unpickler took 1 GB and 48 s for the first; each
# passes the cost per inflated byte, and is refused by the stack depth or the
# absolute cost.
NONES = {
    # 130 KB: 130 MB of NONE opcodes left on the stack.
    "nones_130KB": lambda: _gzip_of_repeats(b"\x80\x04", b"N", 130 << 20, b"."),
    # 1 MB: a gigabyte of NONE opcodes.
    "nones_1MB": lambda: _gzip_of_repeats(b"\x80\x04", b"N", (1 << 30) - 16, b"."),
    # A list of Nones as a pickler writes it: batches of 1000 under a mark.
    "none_list": lambda: _gzip_of_repeats(b"\x80\x04]", b"(" + b"N" * 1000 + b"e", 130 << 10, b"."),
}

CHILD_TIMED = """
import pickle, resource, sys, time
sys.path[:0] = [{modules!r}, {support!r}]
import vumiacq
acq = vumiacq.Acquisition({root!r})
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.process_time()
try:
    acq.pedestals_calibration
except pickle.UnpicklingError as e:
    print("property refused:", e)
print("cpu seconds:", time.process_time() - start)
print("grown KiB:", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""


@pytest.mark.parametrize("name", list(NONES))
def test_gigabyte_of_nones_is_refused_quickly_in_little_memory(tmp_path, name):
    raw = NONES[name]()
    assert len(raw) < (1 << 20) + (64 << 10)
    root = acqgen.write_acquisition(tmp_path / "acq", acqgen.make_params("brisel_brisa", 8, 64, 4), [])
    acqgen.write_calibration(root, "pedestals_calibration", raw=raw)
    script = CHILD_TIMED.format(modules=MODULES_DIR, support=SUPPORT_DIR, root=str(root))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    lines = dict(line.split(": ", 1) for line in proc.stdout.splitlines())
    assert lines["property refused"].startswith("pickle ")
    # The sanitizer's shadow memory and its slower code are not the figures
    # a user sees. CPU time, not wall time: on a shared machine that is mostly
    # the wait for a CPU (Python's unpickler took 48 s).
    if not SANITIZED:
        assert float(lines["cpu seconds"]) < 5.0
        assert int(lines["grown KiB"]) < 64 << 10


@pytest.mark.parametrize("name", list(HOSTILE))
def test_hostile_calibration_is_refused_within_bounded_memory(tmp_path, name):
    root = acqgen.write_acquisition(tmp_path / "acq", acqgen.make_params("brisel_brisa", 8, 64, 4), [])
    acqgen.write_calibration(root, "pedestals_calibration", raw=gzip.compress(HOSTILE[name], compresslevel=6))
    out = tmp_path / "out"
    out.mkdir()
    script = CHILD.format(modules=MODULES_DIR, support=SUPPORT_DIR, cap=0 if SANITIZED else MEMORY_CAP,
                          root=str(root), out=str(out))
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "property refused: pickle" in proc.stdout
    assert "export done" in proc.stdout


def test_real_pedestals_still_load_within_the_budget(tmp_path):
    # A large but honest table: floats and small ints, every protocol.
    table = [[[float(c * w + s) for s in range(64)] for w in range(64)] for c in range(64)]
    root = acqgen.write_acquisition(tmp_path / "acq", acqgen.make_params("brisel_brisa", 8, 64, 4), [])
    for protocol in range(0, 6):
        acqgen.write_calibration(root, "pedestals_calibration", {"data": table}, protocol=protocol)
        assert vumiacq.Acquisition(root).pedestals_calibration == {"data": table}
    ints = [[list(range(256)) for _ in range(64)] for _ in range(64)]
    acqgen.write_calibration(root, "pedestals_calibration", {"data": ints}, protocol=5)
    assert vumiacq.Acquisition(root).pedestals_calibration == {"data": ints}
