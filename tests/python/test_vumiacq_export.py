"""export_csv of vumiacq: files, grouping, table layout, pedestals and errors."""
import csv
import gzip
import math
import os
import pathlib
import pickle
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import acqgen
import vumiacq


def read_text(path):
    return pathlib.Path(path).read_bytes().decode("ascii")


def read_rows(path):
    with open(path, newline="") as f:
        return list(csv.reader(f))


# --------------------------------------------------------------------------
# A small independent model of one group file, fed with the event dicts that
# Acquisition.parsed_event gives.


def ref_window_order(label_lists):
    lists = [list(l) for l in label_lists if l]
    order = []
    while any(lists):
        live = [l for l in lists if l]
        wraps = [l for l in live if l[-1] < l[0]]
        rising = [l for l in live if l[0] < l[-1]]
        cands = []
        if rising:
            cands = [l[0] for l in wraps if l[0] not in rising[0]]
        if not cands:
            cands = [l[0] for l in live]
        t = min(cands)
        if not order or order[-1] != t:
            order.append(t)
        for l in live:
            if l[0] == t:
                l.pop(0)
    return order


def ref_number(v):
    if math.isnan(v):
        return ""
    return np.format_float_positional(np.float32(v), trim="-")


def ref_tenths(v):
    m = float(np.float32(v) * np.float32(10))
    r = math.copysign(math.floor(abs(m) + 0.5), m)
    return ref_number(np.float32(r) / np.float32(10))


def ref_file(events, samples, timing=False):
    chans = sorted({c for e in events for c, d in enumerate(e["data"]) if d})
    head = ["acq_num", "evt_num"]
    for c in chans:
        head += [f"windnum_ch{c}", f"data_ch{c}", f"time_ch{c}"] + ([f"timing_ch{c}"] if timing else [])
    lines = [",".join(head)]
    bad = []
    width = 4 if timing else 3
    for n, e in enumerate(events):
        order = ref_window_order(e["window_labels"])
        rows = samples * len(order)
        table = [["0", str(n)] + [""] * (width * len(chans)) for _ in range(rows)]
        for k, c in enumerate(chans):
            data = e["data"][c] if c < len(e["data"]) else []
            if not data:
                continue
            labels = e["window_labels"][c]
            offset = samples * order.index(labels[0]) if order and labels else 0
            if offset + len(data) > rows:
                bad.append(f"Bad channel {c} at Event {n}\n")
                continue
            for j, v in enumerate(data):
                row = table[offset + j]
                row[2 + width * k] = str(labels[j // samples])
                row[3 + width * k] = ref_tenths(v)
                row[4 + width * k] = str(e["time"][c][j])
                if timing:
                    row[5 + width * k] = ref_number(e["timing"][c][j // samples])
        lines += [",".join(r) for r in table]
    return "".join(l + "\n" for l in lines), "".join(bad)


# --------------------------------------------------------------------------
# Fixtures


BRISEL = acqgen.make_params("brisel_brisa", 8, 64, 4)


def random_labels(rng, windows=64):
    kind = rng.randrange(4)
    n = rng.randrange(1, 6)
    if kind == 0:  # a rising run
        s = rng.randrange(windows - n)
        return [s + i for i in range(n)]
    if kind == 1:  # a run that wraps past the last window
        s = windows - rng.randrange(1, n + 1)
        return [(s + i) % windows for i in range(n)]
    if kind == 2:  # one window
        return [rng.randrange(windows)]
    return [rng.randrange(windows) for _ in range(n)]  # anything


def random_brisel_event(rng):
    """Windows of random label patterns for some of the 8 channels, interleaved."""
    per_channel = {ch: random_labels(rng) for ch in rng.sample(range(8), rng.randrange(0, 5))}
    chips = []
    for chip in (0, 1):
        blocks = [(ch % 4, lab) for ch, labs in per_channel.items() if ch // 4 == chip for lab in labs]
        chips.append((chip, blocks))
    raw, _ = acqgen.encode_brisel(BRISEL, chips)
    return raw


def brisel_event(windows_by_channel):
    chips = []
    for chip in (0, 1):
        blocks = [(ch % 4, lab) for ch, labs in windows_by_channel.items() if ch // 4 == chip
                  for lab in labs]
        chips.append((chip, blocks))
    return acqgen.encode_brisel(BRISEL, chips)[0]


@pytest.fixture
def out_dir(tmp_path):
    d = tmp_path / "out"
    d.mkdir()
    return d


def small_acq(tmp_path, name="run7", count=10, params=BRISEL):
    events = [brisel_event({i % 8: [i % 64]}) for i in range(count)]
    acqgen.write_acquisition(tmp_path / name, params, events)
    return vumiacq.Acquisition(str(tmp_path / name))


# --------------------------------------------------------------------------
# Table layout


def test_random_label_patterns_match_the_model(tmp_path, out_dir, capfd):
    rng = random.Random(2024)
    events = [random_brisel_event(rng) for _ in range(300)]
    acqgen.write_acquisition(tmp_path / "acq", BRISEL, events)
    acq = vumiacq.Acquisition(str(tmp_path / "acq"))
    parsed = [acq.parsed_event(i) for i in range(300)]
    # Several groups, in shuffled order, with indices past the end mixed in.
    indices = [rng.randrange(300) if rng.random() < 0.95 else 1000 + rng.randrange(9)
               for _ in range(2300)]
    vumiacq.export_csv(acq, indices, str(out_dir), False)
    bad_lines = ""
    for k in range(3):
        group = [parsed[i] for i in indices[1000 * k:1000 * (k + 1)] if i < 300]
        want, bad = ref_file(group, BRISEL["samples"])
        assert read_text(out_dir / f"acq (chunk {k}).csv") == want
        bad_lines += bad
    assert capfd.readouterr().out == bad_lines


def test_window_order_model_on_the_documented_examples():
    assert ref_window_order([[62, 63, 0], [0, 1, 2]]) == [62, 63, 0, 1, 2]
    assert ref_window_order([[62, 63, 0], [63, 0, 1]]) == [62, 63, 0, 1]
    assert ref_window_order([[5, 6], [6]]) == [5, 6]


def test_header_and_values_read_back(tmp_path, out_dir):
    raw = brisel_event({0: [62, 63, 0], 5: [0, 1]})
    acqgen.write_acquisition(tmp_path / "acq", BRISEL, [raw])
    acq = vumiacq.Acquisition(tmp_path / "acq")
    vumiacq.export_csv(acq, [0], out_dir, False)
    rows = read_rows(out_dir / "acq (chunk 0).csv")
    assert rows[0] == ["acq_num", "evt_num", "windnum_ch0", "data_ch0", "time_ch0",
                       "windnum_ch5", "data_ch5", "time_ch5"]
    ev = acq.parsed_event(0)
    # Order 62, 63, 0, 1: channel 0 from row 0, channel 5 from row 8.
    assert len(rows) == 1 + 4 * 4
    for j in range(12):
        r = rows[1 + j]
        assert r[:2] == ["0", "0"]
        assert int(r[2]) == ev["window_labels"][0][j // 4]
        assert float(r[3]) == ev["data"][0][j]
        assert int(r[4]) == ev["time"][0][j]
    for j in range(8):
        r = rows[1 + 8 + j]
        assert int(r[5]) == ev["window_labels"][5][j // 4]
        assert float(r[6]) == ev["data"][5][j]
    assert rows[1][5:] == ["", "", ""]


def test_pandas_reads_the_file_back(tmp_path, out_dir):
    pd = pytest.importorskip("pandas")
    raw = brisel_event({1: [7, 8], 6: [8]})
    acqgen.write_acquisition(tmp_path / "acq", BRISEL, [raw, raw])
    acq = vumiacq.Acquisition(tmp_path / "acq")
    vumiacq.export_csv(acq, [0, 1], out_dir, False)
    df = pd.read_csv(out_dir / "acq (chunk 0).csv")
    assert list(df.columns) == ["acq_num", "evt_num", "windnum_ch1", "data_ch1", "time_ch1",
                                "windnum_ch6", "data_ch6", "time_ch6"]
    ev = acq.parsed_event(0)
    assert len(df) == 2 * 8
    first = df[df.evt_num == 0]
    assert (df.acq_num == 0).all()
    assert first.data_ch1.tolist() == ev["data"][1]
    assert first.time_ch1.tolist() == ev["time"][1]
    # Channel 6 starts at window 8, the second of the order: rows 4..7.
    assert first.data_ch6.isna().tolist() == [True] * 4 + [False] * 4
    assert first.data_ch6.tolist()[4:] == ev["data"][6]


def test_timing_columns_for_the_vindel_family(tmp_path, out_dir):
    params = acqgen.make_params("vindelv2_eval", 2, 64, 32)
    raw, _ = acqgen.encode_vindelv1(params, [(0, 16777215, 3), (1, 100, 3)])
    acqgen.write_acquisition(tmp_path / "v", params, [raw])
    acq = vumiacq.Acquisition(tmp_path / "v")
    vumiacq.export_csv(acq, [0], out_dir, False)
    ev = acq.parsed_event(0)
    want, _ = ref_file([ev], 32, timing=True)
    text = read_text(out_dir / "v (chunk 0).csv")
    assert text == want
    rows = read_rows(out_dir / "v (chunk 0).csv")
    assert rows[0][2:6] == ["windnum_ch0", "data_ch0", "time_ch0", "timing_ch0"]
    assert {(r[5], r[9]) for r in rows[1:]} == {("16777215", "100")}


# --------------------------------------------------------------------------
# Groups and files


def count_events(path):
    return len({r[1] for r in read_rows(path)[1:]})


@pytest.mark.parametrize("n, sizes", [(2500, [1000, 1000, 500]), (1000, [1000]), (1001, [1000, 1])])
def test_groups_of_1000(tmp_path, out_dir, n, sizes):
    acq = small_acq(tmp_path, "run7", count=10)
    vumiacq.export_csv(acq, [i % 10 for i in range(n)], out_dir, False)
    names = sorted(os.listdir(out_dir))
    assert names == sorted(f"run7 (chunk {k}).csv" for k in range(len(sizes)))
    for k, size in enumerate(sizes):
        rows = read_rows(out_dir / f"run7 (chunk {k}).csv")
        nums = [int(r[1]) for r in rows[1:]]
        # One window of 4 samples per event: 4 rows each.
        assert nums == [n for n in range(size) for _ in range(4)]


def test_group_file_name_uses_the_group_number(tmp_path, out_dir):
    acq = small_acq(tmp_path, "run7", count=1)
    vumiacq.export_csv(acq, [0] * 12001, out_dir, False)
    assert (out_dir / "run7 (chunk 12).csv").is_file()
    assert count_events(out_dir / "run7 (chunk 12).csv") == 1


@pytest.mark.parametrize("how", ["relative", "trailing slash", "dot"])
def test_file_names_come_from_the_acquisition_directory(tmp_path, out_dir, monkeypatch, how):
    small_acq(tmp_path, "run7", count=1)
    if how == "dot":
        monkeypatch.chdir(tmp_path / "run7")
        path = "."
    else:
        monkeypatch.chdir(tmp_path)
        path = "run7" if how == "relative" else "run7/"
    vumiacq.export_csv(vumiacq.Acquisition(path), [0], out_dir, False)
    assert os.listdir(out_dir) == ["run7 (chunk 0).csv"]


def test_indices_keep_order_and_duplicates(tmp_path, out_dir):
    acq = small_acq(tmp_path, count=10)
    vumiacq.export_csv(acq, [5, 3, 5], out_dir, False)
    rows = read_rows(out_dir / "run7 (chunk 0).csv")
    # Event i has one window on channel i % 8 with label i.
    firsts = {}
    for r in rows[1:]:
        for k in range(2, len(r), 3):
            if r[k] != "":
                firsts.setdefault(r[1], r[k])
    assert firsts == {"0": "5", "1": "3", "2": "5"}


def test_failing_indices_are_left_out(tmp_path, out_dir):
    acq = small_acq(tmp_path, count=3)
    vumiacq.export_csv(acq, [7, 1, 99, 2], out_dir, False)
    assert count_events(out_dir / "run7 (chunk 0).csv") == 2
    vumiacq.export_csv(acq, [50, 60], out_dir, False)
    assert read_text(out_dir / "run7 (chunk 0).csv") == "acq_num,evt_num\n"


def test_existing_longer_file_is_replaced(tmp_path, out_dir):
    acq = small_acq(tmp_path, count=3)
    target = out_dir / "run7 (chunk 0).csv"
    target.write_text("x" * 100000)
    vumiacq.export_csv(acq, [50], out_dir, False)
    assert read_text(target) == "acq_num,evt_num\n"


def test_empty_indices_write_nothing_even_for_an_unknown_model(tmp_path, out_dir):
    params = acqgen.make_params("Brisel_brisa", 8, 64, 4)
    acq = small_acq(tmp_path, count=2, params=params)
    vumiacq.export_csv(acq, [], out_dir, False)
    assert os.listdir(out_dir) == []


def test_unknown_model(tmp_path, out_dir):
    params = acqgen.make_params("torvex", 8, 64, 4)
    acq = small_acq(tmp_path, count=2, params=params)
    with pytest.raises(Exception) as info:
        vumiacq.export_csv(acq, [0], out_dir, False)
    assert type(info.value).__name__ == "ExportError"
    assert type(info.value).__module__ == "acquisition"
    assert info.value.args == ("Could not export: error occurred while parsing",)
    assert os.listdir(out_dir) == []


def test_missing_output_folder(tmp_path):
    acq = small_acq(tmp_path, count=2)
    missing = tmp_path / "nope" / "deeper"
    with pytest.raises(Exception) as info:
        vumiacq.export_csv(acq, [0], missing, False)
    assert type(info.value).__name__ == "ExportError"
    assert str(info.value) == "Could not export: invalid path"
    assert not missing.exists() and not missing.parent.exists()


def test_output_folder_with_nul_is_refused(tmp_path, out_dir):
    acq = small_acq(tmp_path, count=2)
    # The part before the NUL is a folder holding a file the export would replace.
    victim = out_dir / "run7 (chunk 0).csv"
    victim.write_text("keep")
    with pytest.raises(Exception) as info:
        vumiacq.export_csv(acq, [0], str(out_dir) + "\0tail", False)
    assert type(info.value).__name__ == "ExportError"
    assert str(info.value) == "Could not export: invalid path"
    assert victim.read_text() == "keep"
    assert os.listdir(out_dir) == [victim.name]


def test_output_folder_is_a_file(tmp_path):
    acq = small_acq(tmp_path, count=2)
    f = tmp_path / "file"
    f.write_text("")
    with pytest.raises(Exception, match="^Could not export: unknown$"):
        vumiacq.export_csv(acq, [0], f, False)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_failed_write_is_an_export_error(tmp_path, out_dir):
    acq = small_acq(tmp_path, count=2)
    os.symlink("/dev/full", out_dir / "run7 (chunk 0).csv")
    with pytest.raises(Exception, match="^Could not export: error occurred while exporting as csv$"):
        vumiacq.export_csv(acq, [0], out_dir, False)


def test_unreadable_metadata(tmp_path, out_dir):
    acq = small_acq(tmp_path, count=2)
    (tmp_path / "run7" / "metadata.yml").write_text("params: [1, 2\n")
    for indices in ([], [0]):
        with pytest.raises(Exception) as info:
            vumiacq.export_csv(acq, indices, out_dir, False)
        assert type(info.value).__name__ == "MetadataError"
        assert str(info.value) == "Could not process metadata: failed to serialized"
    assert os.listdir(out_dir) == []


# --------------------------------------------------------------------------
# Pedestals


def pedestal_table(rng, channels=8, windows=64, samples=4, ints=False):
    if ints:
        return [[[rng.randrange(-50, 50) for _ in range(samples)] for _ in range(windows)]
                for _ in range(channels)]
    return [[[rng.uniform(-50, 50) for _ in range(samples)] for _ in range(windows)]
            for _ in range(channels)]


def corrected(events, table):
    out = []
    for e in events:
        e = dict(e)
        data = []
        for ch, values in enumerate(e["data"]):
            labels = e["window_labels"][ch]
            if ch < BRISEL["channels"] and labels and values:
                values = [float(np.float32(v) - np.float32(table[ch][labels[j // 4]][j % 4]))
                          for j, v in enumerate(values)]
            data.append(values)
        e["data"] = data
        out.append(e)
    return out


@pytest.fixture
def ped_acq(tmp_path):
    rng = random.Random(9)
    events = [random_brisel_event(rng) for _ in range(40)]
    acqgen.write_acquisition(tmp_path / "ped", BRISEL, events)
    return tmp_path / "ped"


def export_text(acq_dir, out_dir, flag):
    acq = vumiacq.Acquisition(acq_dir)
    vumiacq.export_csv(acq, list(range(len(acq))), out_dir, flag)
    return read_text(out_dir / f"{acq.name} (chunk 0).csv")


def plain_and_corrected(acq_dir, table):
    acq = vumiacq.Acquisition(acq_dir)
    events = [acq.parsed_event(i) for i in range(len(acq))]
    plain, _ = ref_file(events, 4)
    if table is None:
        return plain, None
    fixed, _ = ref_file(corrected(events, table), 4)
    return plain, fixed


def to_tuples(table):
    return tuple(tuple(tuple(w) for w in ch) for ch in table)


@pytest.mark.parametrize("protocol", range(0, pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("shape", ["floats", "ints", "tuples", "extra keys"])
def test_pedestals_are_subtracted(ped_acq, out_dir, protocol, shape):
    rng = random.Random(protocol * 7 + len(shape))
    table = pedestal_table(rng, ints=shape == "ints")
    value = {"data": to_tuples(table) if shape == "tuples" else table}
    if shape == "extra keys":
        value = {"name": "run \\ π\n", "when": (2024, 1, 2), "data": table,
                 "notes": {"a": [1, 2.5, None, True, 2 ** 80, -2 ** 70, (), [[]]]}}
        if protocol >= 4:  # sets need no import from protocol 4 on, bytearrays from 5
            value["more"] = [b"\x00", {3}, frozenset({4})] + [bytearray(b"x")] * (protocol >= 5)
    acqgen.write_calibration(ped_acq, "pedestals_calibration", value, protocol=protocol)
    _, fixed = plain_and_corrected(ped_acq, table)
    assert export_text(ped_acq, out_dir, True) == fixed


def test_shared_rows_in_the_pickle(ped_acq, out_dir):
    row = [1.5, 2.5, 3.5, 4.5]
    table = [[row] * 64 for _ in range(8)]
    acqgen.write_calibration(ped_acq, "pedestals_calibration", {"data": table})
    _, fixed = plain_and_corrected(ped_acq, table)
    assert export_text(ped_acq, out_dir, np.bool_(True)) == fixed


@pytest.mark.parametrize(
    "raw",
    [
        pytest.param(None, id="no file"),
        pytest.param(pickle.dumps({"data": [[[1.0] * 4] * 64] * 8}), id="uncompressed"),
        pytest.param(gzip.compress(pickle.dumps({"other": 1})), id="no data key"),
        pytest.param(gzip.compress(pickle.dumps({"data": [[[1.0] * 4] * 64] * 8}) + b"\x00"),
                     id="bytes after the pickle"),
        pytest.param(gzip.compress(pickle.dumps(None)), id="None"),
        pytest.param(gzip.compress(pickle.dumps({"data": [[[True] * 4] * 64] * 8})), id="bools"),
        pytest.param(gzip.compress(pickle.dumps({"data": [[[2 ** 70] * 4] * 64] * 8})), id="big int"),
        pytest.param(gzip.compress(pickle.dumps(np.zeros((8, 64, 4)))), id="numpy array"),
        pytest.param(gzip.compress(pickle.dumps({"data": [[[1.0] * 4] * 64] * 8, "s": {1}}, protocol=2)),
                     id="set at protocol 2 (needs an import)"),
        pytest.param(b"garbage", id="not gzip"),
    ],
)
def test_unusable_pedestals_leave_values_uncorrected(ped_acq, out_dir, raw):
    if raw is not None:
        (ped_acq / "pedestals_calibration").write_bytes(raw)
    plain, _ = plain_and_corrected(ped_acq, None)
    assert export_text(ped_acq, out_dir, True) == plain
    assert export_text(ped_acq, out_dir, False) == plain


def test_events_without_matching_pedestals_are_left_out(ped_acq, out_dir):
    # Pedestals only for windows 0..9: events using other labels are dropped.
    table = [[[0.5] * 4 for _ in range(10)] for _ in range(8)]
    acqgen.write_calibration(ped_acq, "pedestals_calibration", {"data": table})
    acq = vumiacq.Acquisition(ped_acq)
    events = [acq.parsed_event(i) for i in range(len(acq))]
    keep = [e for e in events
            if all(not d or all(l < 10 for l in e["window_labels"][ch])
                   for ch, d in enumerate(e["data"]))]
    assert 0 < len(keep) < len(events)
    full = [[[0.5] * 4 for _ in range(64)] for _ in range(8)]
    want, _ = ref_file(corrected(keep, full), 4)
    assert export_text(ped_acq, out_dir, True) == want


# --------------------------------------------------------------------------
# Arguments


def test_signature_and_keywords(tmp_path, out_dir):
    assert vumiacq.export_csv.__text_signature__ == "(acq, indices, out_dir, pedestals_correction)"
    assert vumiacq.export_csv.__doc__.startswith("Export events of an acquisition as CSV files.\n")
    acq = small_acq(tmp_path, count=2)
    vumiacq.export_csv(pedestals_correction=False, out_dir=out_dir, indices=(1, 0), acq=acq)
    assert count_events(out_dir / "run7 (chunk 0).csv") == 2


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"indices": "01"}, TypeError),
        ({"indices": 5}, TypeError),
        ({"indices": [0, -1]}, OverflowError),
        ({"indices": [2 ** 64]}, OverflowError),
        ({"indices": [0.0]}, TypeError),
        ({"pedestals_correction": 1}, TypeError),
        ({"pedestals_correction": 0}, TypeError),
        ({"pedestals_correction": None}, TypeError),
        ({"out_dir": 5}, TypeError),
        ({"out_dir": b"bytes"}, TypeError),
        ({"acq": "path"}, TypeError),
    ],
)
def test_argument_errors(tmp_path, out_dir, kwargs, error):
    args = {"acq": small_acq(tmp_path, count=1), "indices": [0], "out_dir": out_dir,
            "pedestals_correction": False}
    args.update(kwargs)
    with pytest.raises(error):
        vumiacq.export_csv(**args)
    assert os.listdir(out_dir) == []


GIL_CHECK = textwrap.dedent("""
    import os, sys, threading
    import acqgen, vumiacq
    root, out = sys.argv[1], sys.argv[2]
    acq = vumiacq.Acquisition(root)
    fifo = os.path.join(out, "run7 (chunk 0).csv")
    os.mkfifo(fifo)
    t = threading.Thread(target=vumiacq.export_csv, args=(acq, list(range(10)) * 100, out, False))
    t.start()
    # The export blocks opening and filling the pipe until this thread reads
    # it, which needs the interpreter lock.
    with open(fifo, "rb") as f:
        data = f.read()
    t.join()
    print(len(data), data[:15].decode())
""")


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_export_runs_without_the_interpreter_lock(tmp_path, out_dir):
    small_acq(tmp_path, count=10)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    # The time-out only turns a deadlock (lock held while blocked) into a failure.
    done = subprocess.run([sys.executable, "-c", GIL_CHECK, str(tmp_path / "run7"), str(out_dir)],
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    size, head = done.stdout.split()
    assert int(size) > 65536 and head == "acq_num,evt_num"
