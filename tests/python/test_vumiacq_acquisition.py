"""The Acquisition class: construction, properties, raw events, listing, calibration files."""
import gzip
import os
import pathlib
import pickle

import numpy as np
import pytest
import yaml

import acqgen
import vumiacq

PARAMS = acqgen.make_params("pexa16", 2, 2, 1, extra_key="x", nested={"a": [1, 2]})


def _write(tmp_path, name="run7", events=(), **kw):
    return acqgen.write_acquisition(tmp_path / name, PARAMS, list(events), **kw)


# --- construction -------------------------------------------------------------


def test_construction_reads_metadata_once(tmp_path):
    root = _write(tmp_path, events=[b"abc"])
    acq = vumiacq.Acquisition(root)
    assert acq.metadata == yaml.safe_load((root / "metadata.yml").read_text())
    assert acq.metadata is acq.metadata
    assert acq.params is acq.metadata["params"]
    # The metadata on disk is not read again once the object exists.
    (root / "metadata.yml").write_text("params: broken\n")
    assert acq.params["model"] == "pexa16"
    assert acq.raw_event(0)["rawdata"] == b"abc"


def test_not_yaml_raises_yaml_error(tmp_path):
    root = _write(tmp_path, metadata="params: [unclosed\n")
    with pytest.raises(yaml.YAMLError):
        vumiacq.Acquisition(root)


@pytest.mark.parametrize("text", [
    "other: 1\n",
    "params:\n  model: pexa16\n",  # counts missing
    "- 1\n- 2\n",
    "params:\n  model: pexa16\n  channels: 1\n  windows: 1\n  samples: 1\n",  # no registers
])
def test_metadata_of_wrong_shape_raises_metadata_error(tmp_path, text):
    root = _write(tmp_path, metadata=text)
    with pytest.raises(Exception) as info:
        vumiacq.Acquisition(root)
    assert type(info.value).__name__ == "MetadataError"
    assert info.value.args == ("Could not process metadata: failed to serialized",)


def test_path_and_name(tmp_path, monkeypatch):
    _write(tmp_path, "run7")
    monkeypatch.chdir(tmp_path)
    for given in ["run7", "./run7", pathlib.Path("run7"), str(tmp_path / "run7")]:
        acq = vumiacq.Acquisition(given)
        assert acq.path == str(given)
        assert acq.name == "run7"
        assert acq.is_valid is True
    monkeypatch.chdir(tmp_path / "run7")
    acq = vumiacq.Acquisition(".")
    assert acq.path == "."
    with pytest.raises(ValueError, match="no name"):
        acq.name


def _remove(root):
    for f in root.iterdir():
        f.unlink()
    root.rmdir()


def test_reads_follow_a_directory_that_is_removed_or_replaced(tmp_path):
    root = _write(tmp_path, events=[b"old0", b"old1"])
    acq = vumiacq.Acquisition(root)
    assert acq.raw_event(1)["rawdata"] == b"old1"
    _remove(root)
    with pytest.raises(IndexError, match="Index out of bounds"):
        acq.raw_event(1)
    _write(tmp_path, events=[b"new0"])
    assert acq.raw_event(0)["rawdata"] == b"new0"
    with pytest.raises(IndexError, match="Index out of bounds"):
        acq.raw_event(1)
    root.rename(tmp_path / "moved")
    with pytest.raises(IndexError, match="Index out of bounds"):
        acq.raw_event(0)


def test_deleted_directory(tmp_path):
    root = _write(tmp_path, events=[b"abc"])
    acq = vumiacq.Acquisition(root)
    for f in root.iterdir():
        f.unlink()
    root.rmdir()
    assert acq.is_valid is False
    assert len(acq) == 0
    assert acq.chunk_count == 0
    with pytest.raises(IndexError, match="Index out of bounds"):
        acq.raw_event(0)


def test_params_key_removed_or_metadata_not_a_dict(tmp_path):
    acq = vumiacq.Acquisition(_write(tmp_path))
    del acq.metadata["params"]
    with pytest.raises(KeyError) as info:
        acq.params
    assert info.value.args == ("params",)


# --- raw events and length ---------------------------------------------------


def test_raw_events_across_chunks(tmp_path):
    events = [bytes([i]) * (i + 1) for i in range(7)] + [b""]
    acq = vumiacq.Acquisition(_write(tmp_path, events=events, chunk_sizes=[3, 4, 1]))
    assert len(acq) == 8
    assert acq.chunk_count == 3
    for i, ev in enumerate(events):
        got = acq.raw_event(i)
        assert list(got) == ["rawdata", "pkg_num", "event_num"]
        assert got == {"rawdata": ev, "pkg_num": i, "event_num": i}
    assert acq.raw_event(np.uint64(5))["rawdata"] == events[5]
    with pytest.raises(IndexError, match="^Index out of bounds$"):
        acq.raw_event(8)


def test_no_chunks(tmp_path):
    acq = vumiacq.Acquisition(_write(tmp_path))
    assert acq.chunk_count == 0
    assert len(acq) == 0
    with pytest.raises(IndexError, match="Index out of bounds"):
        acq.raw_event(0)


def test_gap_in_chunks_hides_later_chunks(tmp_path):
    root = _write(tmp_path, events=[b"a", b"b"], chunk_sizes=[1, 1])
    acqgen.write_chunk(root, 3, [b"c"])
    (root / "1.idx").unlink()
    acq = vumiacq.Acquisition(root)
    assert acq.chunk_count == 1
    assert len(acq) == 1


def test_sees_events_written_after_construction(tmp_path):
    root = _write(tmp_path, events=[b"a"])
    acq = vumiacq.Acquisition(root)
    assert acq.raw_event(0)["rawdata"] == b"a"
    acqgen.write_chunk(root, 0, [b"a", b"a2"])  # the writer appended to chunk 0
    assert acq.raw_event(1)["rawdata"] == b"a2"
    acqgen.write_chunk(root, 1, [b"b", b"c"])
    assert len(acq) == 4
    assert acq.raw_event(3)["rawdata"] == b"c"


def _replace_chunk(root, number, events):
    """Writes chunk `number` as new files renamed over the old ones."""
    staging = root.parent / (root.name + ".staging")
    staging.mkdir()
    acqgen.write_chunk(staging, number, events)
    for ext in (".bin", ".idx"):
        os.replace(staging / f"{number}{ext}", root / f"{number}{ext}")
    staging.rmdir()


def _replace_data(root, number, old, new):
    """Renames a copy of chunk `number`'s .bin with `old` replaced by `new` over it."""
    copy = root.parent / "replacement.bin"
    copy.write_bytes((root / f"{number}.bin").read_bytes().replace(old, new))
    os.replace(copy, root / f"{number}.bin")


@pytest.mark.parametrize("last, change, reads", [
    # chunk 0 rewritten in place with fewer events: later indices shift
    (0, lambda root: acqgen.write_chunk(root, 0, [b"new0"]),
     [(0, b"new0"), (1, b"old2"), (2, IndexError)]),
    # chunk 0 replaced by other files of the same sizes
    (1, lambda root: _replace_chunk(root, 0, [b"new0", b"new1"]),
     [(0, b"new0"), (1, b"new1")]),
    # only the .bin of the chunk being read replaced; its .idx stays the same
    (0, lambda root: _replace_data(root, 0, b"old0old1", b"new0new1"),
     [(0, b"new0"), (1, b"new1"), (2, b"old2")]),
    # chunk 1 gone, chunk 0 replaced
    (0, lambda root: ((root / "1.idx").unlink(), _replace_chunk(root, 0, [b"new0", b"new1"])),
     [(1, b"new1"), (2, IndexError)]),
    # the last chunk rewritten in place with fewer events
    (2, lambda root: acqgen.write_chunk(root, 1, []),
     [(1, b"old1"), (2, IndexError)]),
])
def test_reads_after_chunks_were_rewritten(tmp_path, last, change, reads):
    root = _write(tmp_path, events=[b"old0", b"old1", b"old2"], chunk_sizes=[2, 1])
    first = vumiacq.Acquisition(root)
    assert [first.raw_event(i)["rawdata"] for i in range(3)] == [b"old0", b"old1", b"old2"]
    first.raw_event(last)  # the chunk read last is the one kept open
    change(root)
    for acq in (first, vumiacq.Acquisition(root)):
        for index, want in reads:
            if want is IndexError:
                with pytest.raises(IndexError, match="^Index out of bounds$"):
                    acq.raw_event(index)
            else:
                assert acq.raw_event(index)["rawdata"] == want


def test_index_entry_past_end_of_data(tmp_path):
    root = _write(tmp_path, events=[b"abcd"])
    with open(root / "0.bin", "r+b") as f:
        f.truncate(f.seek(0, os.SEEK_END) - 1)
    acq = vumiacq.Acquisition(root)
    assert len(acq) == 1
    with pytest.raises(IndexError, match="Index out of bounds"):
        acq.raw_event(0)


def test_failed_read_of_an_empty_event_leaves_nothing_behind(tmp_path):
    # An empty event whose offset lies past the end of its .bin, after a
    # good one whose read fills the read-ahead.
    root = _write(tmp_path, events=[b"abcd", b""])
    end = (root / "0.bin").stat().st_size
    with open(root / "0.idx", "r+b") as f:
        f.seek(8)
        f.write((end + 100).to_bytes(4, "little"))
    acq = vumiacq.Acquisition(root)
    assert acq.raw_event(0)["rawdata"] == b"abcd"
    for _ in range(3):
        with pytest.raises(IndexError, match="^Index out of bounds$"):
            acq.raw_event(1)


def _sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def _error(call):
    with pytest.raises(Exception) as info:
        call()
    return type(info.value), info.value.args


def test_oversized_metadata_is_refused_like_an_unreadable_one(tmp_path):
    unreadable = tmp_path / "unreadable"
    (unreadable / "metadata.yml").mkdir(parents=True)
    root = _write(tmp_path, events=[b"a"])
    _sparse(root / "metadata.yml", 64 * 2**20 + 1)
    want = _error(lambda: vumiacq.Acquisition(unreadable))
    assert want == (OSError, ("Could not read acquisition: failed to read metadata",))
    assert _error(lambda: vumiacq.Acquisition(root)) == want
    assert vumiacq.list_acquisitions(tmp_path) == []


def test_oversized_calibration_file_is_refused_like_an_unreadable_one(tmp_path):
    root = _write(tmp_path)
    acq = vumiacq.Acquisition(root)
    _sparse(root / "pedestals_calibration", 256 * 2**20 + 1)
    with pytest.raises(OSError) as info:
        acq.pedestals_calibration
    assert type(info.value) is OSError
    assert info.value.args == ("Could not read acquisition: File too large",)


# --- listing -------------------------------------------------------------------


def test_list_acquisitions(tmp_path):
    _write(tmp_path, "good1")
    _write(tmp_path, "good2")
    _write(tmp_path, "bad_yaml", metadata="params: [unclosed\n")
    _write(tmp_path, "bad_shape", metadata="other: 1\n")
    (tmp_path / "plain_dir").mkdir()
    (tmp_path / "file").write_text("x")
    found = vumiacq.list_acquisitions(tmp_path)
    assert sorted(a.name for a in found) == ["good1", "good2"]
    assert all(type(a) is vumiacq.Acquisition for a in found)
    assert {a.path for a in found} == {str(tmp_path / "good1"), str(tmp_path / "good2")}
    assert vumiacq.list_acquisitions(tmp_path / "missing") == []


def test_a_listing_without_descriptors_is_an_error(tmp_path, descriptors):
    _write(tmp_path, "good1")
    _write(tmp_path, "good2")
    def ask():
        try:
            return vumiacq.list_acquisitions(tmp_path)
        except OSError as e:
            return e

    [listed] = descriptors.asked(ask)
    descriptors.free()  # before any assertion: a failure's report reads files
    assert type(listed) is OSError
    assert listed.args == ("Could not read acquisition: Too many open files",)
    assert sorted(a.name for a in vumiacq.list_acquisitions(tmp_path)) == ["good1", "good2"]


def test_paths_with_nul_are_refused(tmp_path):
    root = _write(tmp_path, "run7")
    with_nul = str(root) + "\0tail"
    with pytest.raises(FileNotFoundError, match="^Invalid path$"):
        vumiacq.Acquisition(with_nul)
    assert vumiacq.is_acquisition(with_nul) is False
    # The part before the NUL names a root holding an acquisition.
    assert vumiacq.list_acquisitions(str(tmp_path) + "\0tail") == []


def test_is_acquisition(tmp_path):
    _write(tmp_path, "a")
    (tmp_path / "d" / "metadata.yml").mkdir(parents=True)
    (tmp_path / "f").write_text("")
    assert vumiacq.is_acquisition(tmp_path / "a") is True
    assert vumiacq.is_acquisition(str(tmp_path / "d")) is True
    assert vumiacq.is_acquisition(tmp_path / "f") is False
    assert vumiacq.is_acquisition(tmp_path / "missing") is False


# --- calibration files -------------------------------------------------------

CALIBRATION_PROPERTIES = [
    ("readout_metadata", "readout_metadata"),
    ("pedestals_calibration", "pedestals_calibration"),
    ("timing_calibration", "timing_calibration"),
    ("adc_to_mv_calibration", "adc2mv_calibration"),
]


@pytest.mark.parametrize("prop, file", CALIBRATION_PROPERTIES)
def test_calibration_missing_is_none_and_present_is_decoded(tmp_path, prop, file):
    root = _write(tmp_path)
    acq = vumiacq.Acquisition(root)
    assert getattr(acq, prop) is None
    acqgen.write_calibration(root, file, {"file": file})
    assert getattr(acq, prop) == {"file": file}


@pytest.mark.parametrize("protocol", range(0, pickle.HIGHEST_PROTOCOL + 1))
def test_calibration_values_of_every_protocol_load(tmp_path, protocol):
    root = _write(tmp_path)
    value = {
        "data": np.arange(24, dtype=np.float32).reshape(2, 3, 4),
        "f64": np.linspace(0, 1, 5),
        "ints": np.array([[1, -2], [3, 4]], dtype=np.int16),
        "scalar": np.float64(2.5),
        "list": [1, 2.5, "text", None, True, (1, 2)],
        "nested": {"a": [[1, 2], [3, 4]], "b": {1, 2}, "c": b"raw", "d": 1 + 2j},
        "big": np.ones(100_000, dtype=np.uint16),
    }
    acqgen.write_calibration(root, "pedestals_calibration", value, protocol=protocol)
    got = vumiacq.Acquisition(root).pedestals_calibration
    assert set(got) == set(value)
    for key in ("data", "f64", "ints", "big"):
        assert got[key].dtype == value[key].dtype
        np.testing.assert_array_equal(got[key], value[key])
    assert got["scalar"] == 2.5
    assert got["list"] == value["list"]
    assert got["nested"] == value["nested"]


class _Exploit:
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, (f"touch {self.marker}",))


def test_calibration_pickle_naming_os_system_is_refused(tmp_path):
    root = _write(tmp_path)
    marker = tmp_path / "pwned"
    acqgen.write_calibration(root, "timing_calibration", {"x": _Exploit(marker)})
    with pytest.raises(pickle.UnpicklingError):
        vumiacq.Acquisition(root).timing_calibration
    assert not marker.exists()


@pytest.mark.parametrize("payload", [
    b"cbuiltins\neval\n(S'1+1'\ntR.",
    b"cposix\nsystem\n(S'true'\ntR.",
    b"csubprocess\nPopen\n(S'true'\ntR.",
    b"cbuiltins\ngetattr\n(cbuiltins\nobject\nS'__subclasses__'\ntR.",
    b"cnumpy\nload\n(S'x'\ntR.",
])
def test_calibration_other_globals_are_refused(tmp_path, payload):
    root = _write(tmp_path)
    acqgen.write_calibration(root, "readout_metadata", raw=gzip.compress(payload))
    with pytest.raises(pickle.UnpicklingError):
        vumiacq.Acquisition(root).readout_metadata


def test_calibration_errors_of_gzip_and_pickle_pass_through(tmp_path):
    root = _write(tmp_path)
    acq = vumiacq.Acquisition(root)
    acqgen.write_calibration(root, "readout_metadata", raw=b"not gzip at all")
    with pytest.raises(gzip.BadGzipFile):
        acq.readout_metadata
    acqgen.write_calibration(root, "readout_metadata", raw=gzip.compress(b"\x80\x05garbage"))
    with pytest.raises(pickle.UnpicklingError):
        acq.readout_metadata
    (root / "readout_metadata").unlink()
    (root / "readout_metadata").mkdir()
    with pytest.raises(OSError, match="^Could not read acquisition: "):
        acq.readout_metadata


def test_calibration_expanding_beyond_limit_is_refused(tmp_path):
    root = _write(tmp_path)
    acq = vumiacq.Acquisition(root)
    # A pickle that announces 1 GiB + 1 bytes of data.
    header = b"\x80\x04\x8e" + (2**30 + 1).to_bytes(8, "little")
    acqgen.write_calibration(root, "adc2mv_calibration", raw=gzip.compress(header))
    with pytest.raises(ValueError, match="1 GiB"):
        acq.adc_to_mv_calibration
    # A small pickle followed by 1 GiB + 1 MiB of zeros (1025 gzip members).
    member = gzip.compress(bytes(1 << 20), compresslevel=1)
    acqgen.write_calibration(root, "adc2mv_calibration",
                             raw=gzip.compress(pickle.dumps([1])) + member * 1025)
    with pytest.raises(ValueError, match="1 GiB"):
        acq.adc_to_mv_calibration
