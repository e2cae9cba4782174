"""Parsed events through the Acquisition class: every model, indexing, slicing, iteration."""
import pathlib
import subprocess
import sys
import textwrap
import warnings

import pytest

import acqgen
import vumiacq

MODULES_DIR = str(pathlib.Path(vumiacq.__file__).resolve().parent)


def _acq(tmp_path, params, events, **kw):
    return vumiacq.Acquisition(acqgen.write_acquisition(tmp_path / "acq", params, events, **kw))


@pytest.mark.parametrize("model", acqgen.MODELS)
def test_parsed_event_round_trip_for_every_model(tmp_path, model):
    params, raw, expected = acqgen.sample_event(model)
    acq = _acq(tmp_path, params, [raw, raw])
    event = acq.parsed_event(1)
    assert list(event) == ["data", "window_labels", "time", "timing", "ecc_errors"]
    assert event == expected
    assert acq[0] == event
    assert acq.raw_event(1) == {"rawdata": raw, "pkg_num": 1, "event_num": 1}


def test_every_model_name_has_content():
    # The sample events must exercise the parsers, not round-trip empty lists.
    for model in acqgen.MODELS:
        _, _, expected = acqgen.sample_event(model)
        assert sum(len(ch) for ch in expected["data"]) > 0
        assert sum(len(ch) for ch in expected["time"]) > 0


# Worked sizes of the board layouts with their default settings.
WORKED_SIZES = [
    ("lorim96", acqgen.make_params("lorim96", 96, 64, 1), lambda p: acqgen.encode_lorim96(p), 12698),
    ("sorrik", acqgen.make_params("sorrik", 8, 64, 16),
     lambda p: acqgen.encode_sorrikv1(p, [(1, [(0, 1), (1, 2), (2, 3), (3, 4)])]), 162),
    ("tolvanev3", acqgen.make_params("tolvanev3", 4, 64, 64),
     lambda p: acqgen.encode_tolvanev3(p, [[(c, 5) for c in range(4)]]), 530),
    ("pexa16", acqgen.make_params("pexa16", 16, 64, 1), lambda p: acqgen.encode_pexa16(p), 2115),
    ("quelixv3", acqgen.make_params("quelixv3", 4, 8, 32),
     lambda p: acqgen.encode_quelixv3(p, [0, 1, 2, 3], 2), 536),
    ("quelixv3s", acqgen.make_params("quelixv3s", 8, 16, 64),
     lambda p: acqgen.encode_quelixv3s(p, [[(c % 4, w) for c in range(8)] for w in range(3)]), 3128),
    ("vindelv2_eval", acqgen.make_params("vindelv2_eval", 8, 64, 32),
     lambda p: acqgen.encode_vindelv1(p, [(k % 8, 100 + k, k) for k in range(10)]), 740),
]


@pytest.mark.parametrize("model, params, encode, size", WORKED_SIZES, ids=[w[0] for w in WORKED_SIZES])
def test_worked_sizes_parse(tmp_path, model, params, encode, size):
    raw, expected = encode(params)
    assert len(raw) == size
    assert _acq(tmp_path, params, [raw]).parsed_event(0) == expected


def test_lorim96_event_has_96_channels_and_empty_ecc(tmp_path):
    params = acqgen.make_params("lorim96", 96, 64, 1)
    raw, expected = acqgen.encode_lorim96(params)
    event = _acq(tmp_path, params, [raw]).parsed_event(0)
    assert len(event["data"]) == len(event["time"]) == len(event["window_labels"]) == 96
    assert event["ecc_errors"] == [[] for _ in range(96)]
    assert event["timing"] is None
    assert event == expected


@pytest.mark.parametrize("model", ["Pexa16", "pexa16 ", "", "vindelv1_eval", "torvex"])
def test_unsupported_model_raises_parsing_error(tmp_path, model):
    _, raw, _ = acqgen.sample_event("pexa16")
    acq = _acq(tmp_path, acqgen.make_params(model, 3, 4, 2), [raw])
    with pytest.raises(Exception) as info:
        acq.parsed_event(0)
    assert type(info.value).__name__ == "ParsingError"
    assert str(info.value) == "Failed to parse event: data is from an unsupported board model"


# Events a parser must refuse cleanly (truncated, odd, absurd settings).
MALFORMED = [
    ("pexa16", {}, lambda raw: raw[:-1]),
    ("pexa16", {}, lambda raw: b""),
    ("lorim96", {}, lambda raw: raw[:-2]),
    ("lorim96", {"n_event_footers": 10**6}, lambda raw: raw),
    ("lorim96", {"num_chips": 0}, lambda raw: raw),
    ("brisel_brisa", {}, lambda raw: raw + b"\x00"),
    ("brisel_brisa", {"num_chips": 0}, lambda raw: raw),
    ("sorrik", {}, lambda raw: raw[:100]),
    ("sorrik", {"n_window_headers": 0}, lambda raw: raw),
    ("tolvanev3", {}, lambda raw: raw + b"\x00" * 4),
    ("quelixv3", {"n_event_headers": 2**40}, lambda raw: raw),
    ("quelixv3s", {"n_channel_headers": 2**63}, lambda raw: raw),
    ("vindelv2_eval", {}, lambda raw: raw[:70]),
    ("vindelv2_eval", {"headers": 10**9}, lambda raw: raw),
]


@pytest.mark.parametrize("model, settings, mangle", MALFORMED)
def test_malformed_events_raise_parsing_error(tmp_path, model, settings, mangle):
    params, raw, _ = acqgen.sample_event(model)
    params = dict(params, **settings)
    acq = _acq(tmp_path, params, [mangle(raw)])
    with pytest.raises(Exception) as info:
        acq.parsed_event(0)
    assert type(info.value).__name__ == "ParsingError"
    assert str(info.value).startswith("Failed to parse event: ")


# --- indexing, slicing, iteration -------------------------------------------


@pytest.fixture
def ten(tmp_path):
    """An acquisition of 10 distinct pexa16 events over chunks of 3, 4 and 3."""
    params = acqgen.make_params("pexa16", 2, 2, 1)
    events, dicts = [], []
    for i in range(10):
        raw, exp = acqgen.encode_pexa16(params, [(0, i % 2), (1, (i // 2) % 2)])
        events.append(raw)
        dicts.append(exp)
    acq = _acq(tmp_path, params, events, chunk_sizes=[3, 4, 3])
    return acq, dicts


def test_integer_index(ten):
    acq, dicts = ten
    assert len(acq) == 10
    assert acq.chunk_count == 3
    assert [acq[i] for i in range(10)] == dicts
    assert acq[True] == dicts[1]
    assert acq[0] == acq.parsed_event(0)


@pytest.mark.parametrize("key, exc_type, message", [
    (-1, IndexError, "index out of bounds"),
    (10, IndexError, "Index out of bounds"),
    (2**63 - 1, IndexError, "Index out of bounds"),
    (2**64, TypeError, "index must be an int or a slice"),
    (-(2**63) - 1, TypeError, "index must be an int or a slice"),
    (1.0, TypeError, "index must be an int or a slice"),
    ("1", TypeError, "index must be an int or a slice"),
    (None, TypeError, "index must be an int or a slice"),
])
def test_bad_integer_keys(ten, key, exc_type, message):
    acq, _ = ten
    with pytest.raises(exc_type) as info:
        acq[key]
    assert type(info.value) is exc_type
    assert info.value.args == (message,)


@pytest.mark.parametrize("key, expected", [
    (slice(None), list(range(10))),
    (slice(-2, None), [8, 9]),
    (slice(100, None), []),
    (slice(5, 2), []),
    (slice(1, 8, 3), [1, 4, 7]),
    (slice(2, 9, 2), [2, 4, 6, 8]),
    (slice(0, 10, 2**62), [0]),
    (slice(-100, 3), [0, 1, 2]),
])
def test_slices(ten, key, expected):
    acq, dicts = ten
    assert acq[key] == [dicts[i] for i in expected]


def test_negative_and_zero_steps(ten, tmp_path):
    acq, _ = ten
    with pytest.raises(IndexError) as info:
        acq[::-1]
    assert info.value.args == ("index out of bounds",)
    with pytest.raises(ValueError):
        acq[::0]
    empty = vumiacq.Acquisition(
        acqgen.write_acquisition(tmp_path / "empty", acqgen.make_params("pexa16", 1, 1, 1)))
    with pytest.raises(IndexError, match="index out of bounds"):
        empty[::-1]
    assert empty[:] == []


def test_iteration_walks_all_chunks(ten):
    acq, dicts = ten
    assert list(acq) == dicts
    assert list(iter(acq)) == dicts
    it_type = type(iter(acq))
    assert list(it_type(acq)) == dicts
    assert list(it_type(acq=acq)) == dicts
    with pytest.raises(TypeError, match="acq"):
        it_type(5)


def _outcome(call):
    try:
        return call()
    except Exception as e:  # noqa: BLE001 - the outcome is compared below
        return e


def test_out_of_descriptors_every_read_is_an_error_and_right_once_they_are_free(ten, tmp_path, descriptors):
    acq, dicts = ten
    out_dir = tmp_path / "csv"
    out_dir.mkdir()
    calls = {
        "len": lambda: len(acq),
        "raw_event": lambda: acq.raw_event(7)["rawdata"],
        "parsed_event": lambda: acq.parsed_event(7),
        "acq[i]": lambda: acq[7],
        "acq[a:b]": lambda: acq[6:9],
        "iteration": lambda: list(acq),
        "export_csv": lambda: vumiacq.export_csv(acq, [6, 7, 8], out_dir, False),
    }
    params = acqgen.make_params("pexa16", 2, 2, 1)
    right = {
        "len": 10,
        "raw_event": acqgen.encode_pexa16(params, [(0, 1), (1, 1)])[0],  # as `ten` wrote event 7
        "parsed_event": dicts[7],
        "acq[i]": dicts[7],
        "acq[a:b]": dicts[6:9],
        "iteration": dicts,
        "export_csv": None,
    }
    short = {name: descriptors.asked(lambda call=call: _outcome(call))[0] for name, call in calls.items()}
    descriptors.free()
    # len needs no descriptor: right; every read an error, never a wrong or
    # shorter answer.
    assert short.pop("len") == 10
    # The export reads the metadata again first.
    assert type(short.pop("export_csv")).__name__ == "MetadataError"
    for name, outcome in short.items():
        assert type(outcome) is OSError, name
        assert str(outcome) == "Could not read acquisition: Too many open files", name
    assert {name: call() for name, call in calls.items()} == right
    assert len(list(out_dir.iterdir())) == 1


def test_iterators_are_independent(ten):
    acq, dicts = ten
    a, b = iter(acq), iter(acq)
    assert next(a) == dicts[0]
    assert next(a) == dicts[1]
    assert next(b) == dicts[0]


def test_bad_event_stops_iteration_but_raises_in_slice(tmp_path):
    params = acqgen.make_params("pexa16", 2, 2, 1)
    good = [acqgen.encode_pexa16(params)[0] for _ in range(10)]
    events = good[:3] + [b"\x01\x02\x03"] + good[4:]
    acq = _acq(tmp_path, params, events, chunk_sizes=[5, 5])
    with pytest.warns(RuntimeWarning, match="iteration stopped at event 3"):
        assert len(list(acq)) == 3
    with pytest.raises(Exception) as info:
        acq[2:5]
    assert type(info.value).__name__ == "ParsingError"
    assert len(acq[4:]) == 6


def test_iteration_stopping_at_a_bad_event_warns_once(tmp_path):
    params = acqgen.make_params("pexa16", 2, 2, 1)
    good = acqgen.encode_pexa16(params)[0]
    acq = _acq(tmp_path, params, [good, good, b"\x01\x02\x03", good])
    bad = acq.raw_event(2)
    with pytest.raises(Exception) as parse_error:
        acq[2]
    assert type(parse_error.value).__name__ == "ParsingError"
    with pytest.warns(RuntimeWarning) as caught:
        it = iter(acq)
        assert len(list(it)) == 2
        assert list(it) == []  # stopped at the same event: no second warning
    assert len(caught) == 1
    assert str(caught[0].message) == f"iteration stopped at event 2: {parse_error.value.args[0]}"
    assert bad["rawdata"] == b"\x01\x02\x03"
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        assert len(list(iter(acq))) == 2


def test_iteration_under_warnings_as_errors_just_stops(tmp_path):
    # As under python -W error or pytest's filterwarnings = error: a for loop,
    # next() and a second pass all end without an exception, and nothing is
    # left pending for the next call into Python.
    params = acqgen.make_params("pexa16", 2, 2, 1)
    good = acqgen.encode_pexa16(params)[0]
    acq = _acq(tmp_path, params, [good, b"\x01\x02\x03", good])
    script = textwrap.dedent(f"""
        import sys
        sys.path[:0] = [{MODULES_DIR!r}]
        import vumiacq
        acq = vumiacq.Acquisition({str(tmp_path / 'acq')!r})
        seen = [e for e in acq]
        it = iter(acq)
        first = next(it)
        assert next(it, "end") == "end"
        assert list(it) == []
        print("events", len(seen), sorted(first) == sorted(seen[0]))
    """)
    proc = subprocess.run([sys.executable, "-W", "error", "-c", script], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split() == ["events", "1", "True"]


def test_full_iteration_does_not_warn(ten):
    acq, _ = ten
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert len(list(acq)) == 10


def test_empty_acquisition_iterates_nothing(tmp_path):
    acq = _acq(tmp_path, acqgen.make_params("pexa16", 1, 1, 1), [])
    assert len(acq) == 0
    assert not acq
    assert list(iter(acq)) == []


def test_iterator_resumes_after_writer_appends(tmp_path):
    params = acqgen.make_params("pexa16", 2, 2, 1)
    raw = acqgen.encode_pexa16(params)[0]
    root = acqgen.write_acquisition(tmp_path / "acq", params, [raw, raw])
    it = iter(vumiacq.Acquisition(root))
    assert len(list(it)) == 2
    with pytest.raises(StopIteration):
        next(it)
    acqgen.write_chunk(root, 0, [raw, raw, raw])
    acqgen.write_chunk(root, 1, [raw])
    assert len(list(it)) == 2


def test_iter_copies_the_acquisition(ten):
    acq, _ = ten
    it = iter(acq)
    # The iterator keeps working after the original object goes away.
    del acq
    assert len(list(it)) == 10
