"""The vumiacq module's surface: members, signatures, exception classes."""
import inspect

import pytest

import acqgen
import vumiacq

MEMBERS = [
    "Acquisition", "list_acquisitions", "is_acquisition", "export_csv", "syndrome",
    "global_parity", "syndrome_to_index", "ecc_check", "ecc_correct",
]


def test_module_members_in_order():
    public = [k for k in vars(vumiacq) if not k.startswith("__")]
    # The export and ECC functions join from their own sources; whichever
    # are present come in the fixed order.
    assert public == [m for m in MEMBERS if m in public]
    assert public[:3] == MEMBERS[:3]
    assert vumiacq.__doc__
    assert not hasattr(vumiacq, "__version__")


@pytest.mark.parametrize("name", [
    "IterEvents", "FullChunkError", "MetadataError", "ParsingError", "ExportError",
])
def test_hidden_names_are_not_module_attributes(name):
    assert not hasattr(vumiacq, name)


SIGNATURES = [
    (lambda: vumiacq.Acquisition, "(root)"),
    (lambda: vumiacq.list_acquisitions, "(root_dir)"),
    (lambda: vumiacq.is_acquisition, "(path)"),
    (lambda: vumiacq.Acquisition.raw_event, "($self, index)"),
    (lambda: vumiacq.Acquisition.parsed_event, "($self, index)"),
]


@pytest.mark.parametrize("get, text", SIGNATURES)
def test_text_signatures(get, text):
    assert get().__text_signature__ == text


def test_inspect_signatures():
    assert str(inspect.signature(vumiacq.Acquisition)) == "(root)"
    assert str(inspect.signature(vumiacq.Acquisition.raw_event)) == "(self, /, index)"
    assert str(inspect.signature(vumiacq.Acquisition.parsed_event)) == "(self, /, index)"
    assert str(inspect.signature(vumiacq.list_acquisitions)) == "(root_dir)"


DOCS = [
    (lambda: vumiacq.list_acquisitions, "List all acquisitions in a directory."),
    (lambda: vumiacq.is_acquisition, "Check if a folder is a valid acquisition."),
    (lambda: vumiacq.Acquisition.raw_event, "Fetch a raw event as `bytes`."),
    (lambda: vumiacq.Acquisition.parsed_event,
     "Fetch a parsed event. Requires `vumidaq` to be installed."),
    (lambda: vumiacq.Acquisition.is_valid, "Check if the folder is a valid acquisition."),
    (lambda: vumiacq.Acquisition.path, "Get the path to the acquisition directory."),
    (lambda: vumiacq.Acquisition.name, "Get the name of the acquisition."),
    (lambda: vumiacq.Acquisition.chunk_count, "Get the number of chunks in the acquisition"),
    (lambda: vumiacq.Acquisition.metadata, "Read the metadata from the acquisition."),
    (lambda: vumiacq.Acquisition.params, "Get acquisition params."),
    (lambda: vumiacq.Acquisition.readout_metadata,
     "Read the readout metadata from the acquisition."),
    (lambda: vumiacq.Acquisition.pedestals_calibration,
     "Read pedestals calibration from the acquisition."),
    (lambda: vumiacq.Acquisition.adc_to_mv_calibration,
     "Read ADC to mV calibration from the acquisition."),
    (lambda: vumiacq.Acquisition.timing_calibration,
     "Read timing calibration from the acquisition."),
]


@pytest.mark.parametrize("get, doc", DOCS)
def test_documentation(get, doc):
    assert get().__doc__ == doc


def test_iterator_type(tmp_path):
    root = acqgen.write_acquisition(tmp_path / "a", acqgen.make_params("pexa16", 1, 1, 1))
    acq = vumiacq.Acquisition(root)
    assert str(inspect.signature(acq.raw_event)) == "(index)"
    it = iter(acq)
    cls = type(it)
    assert cls.__name__ == "IterEvents"
    assert cls.__text_signature__ == "(acq)"
    assert cls.__doc__ == "Iterator over events in an acquisition"
    assert iter(it) is it


def test_arguments_by_keyword_and_missing(tmp_path):
    root = acqgen.write_acquisition(tmp_path / "a", acqgen.make_params("pexa16", 1, 1, 1))
    acq = vumiacq.Acquisition(root=str(root))
    assert vumiacq.is_acquisition(path=root)
    assert len(vumiacq.list_acquisitions(root_dir=tmp_path)) == 1
    with pytest.raises(IndexError):
        acq.raw_event(index=0)
    bad_calls = [
        lambda: vumiacq.Acquisition(),
        lambda: vumiacq.Acquisition(root, root),
        lambda: vumiacq.Acquisition(path=root),
        lambda: acq.raw_event(),
        lambda: acq.raw_event(0, 1),
        lambda: vumiacq.is_acquisition(),
        lambda: vumiacq.list_acquisitions(root, extra=1),
    ]
    for call in bad_calls:
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize("value", [1.5, "3", None, b"1"])
def test_index_argument_of_wrong_type_names_the_argument(tmp_path, value):
    root = acqgen.write_acquisition(tmp_path / "a", acqgen.make_params("pexa16", 1, 1, 1))
    acq = vumiacq.Acquisition(root)
    for method in (acq.raw_event, acq.parsed_event):
        with pytest.raises(TypeError, match="index"):
            method(value)


@pytest.mark.parametrize("value", [-1, 2**64])
def test_index_out_of_u64_is_overflow(tmp_path, value):
    root = acqgen.write_acquisition(tmp_path / "a", acqgen.make_params("pexa16", 1, 1, 1))
    acq = vumiacq.Acquisition(root)
    for method in (acq.raw_event, acq.parsed_event):
        with pytest.raises(OverflowError):
            method(value)


@pytest.mark.parametrize("value", [1, None, b"/tmp", 2.5])
def test_path_argument_of_wrong_type_names_the_argument(value):
    with pytest.raises(TypeError, match="root"):
        vumiacq.Acquisition(value)
    with pytest.raises(TypeError, match="path"):
        vumiacq.is_acquisition(value)
    with pytest.raises(TypeError, match="root_dir"):
        vumiacq.list_acquisitions(value)


def test_fspath_errors_pass_through():
    class Broken:
        def __fspath__(self):
            raise RuntimeError("no path here")

    with pytest.raises(RuntimeError, match="no path here"):
        vumiacq.is_acquisition(Broken())


# --- exception classes ------------------------------------------------------


def _raised(fn):
    try:
        fn()
    except Exception as e:  # noqa: BLE001 - the class itself is under test
        return e
    raise AssertionError("nothing raised")


def test_exception_classes(tmp_path):
    # ParsingError: an event of an unsupported model.
    root = acqgen.write_acquisition(tmp_path / "p", acqgen.make_params("torvex", 1, 1, 1),
                                    [b"\x00\x01"])
    parsing = _raised(lambda: vumiacq.Acquisition(root).parsed_event(0))
    # MetadataError: YAML without the params record.
    (tmp_path / "m").mkdir()
    (tmp_path / "m" / "metadata.yml").write_text("other: 1\n")
    metadata = _raised(lambda: vumiacq.Acquisition(tmp_path / "m"))
    metadata2 = _raised(lambda: vumiacq.Acquisition(tmp_path / "m"))
    cases = [
        (parsing, "ParsingError", "Failed to parse event: data is from an unsupported board model"),
        (metadata, "MetadataError", "Could not process metadata: failed to serialized"),
    ]
    if hasattr(vumiacq, "export_csv"):
        good = acqgen.write_acquisition(tmp_path / "e", acqgen.make_params("pexa16", 1, 1, 1))
        export = _raised(lambda: vumiacq.export_csv(
            vumiacq.Acquisition(good), [0], tmp_path / "missing", False))
        cases.append((export, "ExportError", "Could not export: invalid path"))

    for exc, name, message in cases:
        cls = type(exc)
        assert cls.__name__ == name
        assert cls.__module__ == "acquisition"
        assert cls.__qualname__ == name
        assert cls.__bases__ == (Exception,)
        assert cls.__doc__ is None
        assert exc.args == (message,)
        assert str(exc) == message
    assert type(metadata) is type(metadata2)


BUILTIN_ERRORS = [
    # (how to fail, exception class, message)
    ("missing", FileNotFoundError, "Invalid path"),
    ("file", FileNotFoundError, "Invalid path"),
    ("no_metadata", FileNotFoundError, "Invalid path"),
    ("metadata_dir", OSError, "Could not read acquisition: failed to read metadata"),
    ("past_end", IndexError, "Index out of bounds"),
]


@pytest.mark.parametrize("case, exc_type, message", BUILTIN_ERRORS)
def test_store_error_mapping(tmp_path, case, exc_type, message):
    target = tmp_path / "x"
    if case == "file":
        target.write_text("")
    elif case == "no_metadata":
        target.mkdir()
    elif case == "metadata_dir":
        (target / "metadata.yml").mkdir(parents=True)
    elif case == "past_end":
        acqgen.write_acquisition(target, acqgen.make_params("pexa16", 1, 1, 1), [b"ab"])

    def call():
        acq = vumiacq.Acquisition(target)
        acq.raw_event(1)

    exc = _raised(call)
    assert type(exc) is exc_type
    assert exc.args == (message,)


def test_reimport_gives_the_same_classes(tmp_path):
    import importlib
    import sys

    root = acqgen.write_acquisition(tmp_path / "a", acqgen.make_params("pexa16", 1, 1, 1))
    old = sys.modules.pop("vumiacq")
    try:
        fresh = importlib.import_module("vumiacq")
        assert fresh is not old
        assert fresh.Acquisition is old.Acquisition
        assert [k for k in vars(fresh) if not k.startswith("__")] == \
            [k for k in vars(old) if not k.startswith("__")]
        assert list(iter(fresh.Acquisition(root))) == []
    finally:
        sys.modules["vumiacq"] = old


def test_instances_made_without_init_are_refused(tmp_path):
    cls = vumiacq.Acquisition
    bare = cls.__new__(cls)
    uses = [lambda: bare.path, lambda: bare.metadata, lambda: bare.params, lambda: len(bare),
            lambda: bare.raw_event(0), lambda: bare[0], lambda: iter(bare),
            lambda: type(iter(vumiacq.Acquisition(root)))(bare)]
    root = acqgen.write_acquisition(tmp_path / "a", acqgen.make_params("pexa16", 1, 1, 1))
    for use in uses:
        with pytest.raises(TypeError, match="not initialised"):
            use()
    it_type = type(iter(vumiacq.Acquisition(root)))
    with pytest.raises(TypeError, match="not initialised"):
        next(it_type.__new__(it_type))
