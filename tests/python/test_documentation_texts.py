"""Texts a newcomer reads instead of the source: help() of vumiacq and the
API document's description of the RTS/CTS parameter."""
import inspect
import pydoc

import pytest

import vumiacq


def public_functions():
    return [getattr(vumiacq, n) for n in dir(vumiacq)
            if not n.startswith("_") and inspect.isroutine(getattr(vumiacq, n))]


def test_every_function_has_a_docstring():
    assert all(f.__doc__ for f in public_functions()), [f.__name__ for f in public_functions()]


@pytest.mark.parametrize("function", [vumiacq.export_csv, vumiacq.ecc_check, vumiacq.ecc_correct],
                         ids=lambda f: f.__name__)
def test_docstrings_name_the_arguments_and_the_errors(function):
    for name in inspect.signature(function).parameters:
        assert f"`{name}`" in function.__doc__, name
    assert "# Errors\n" in function.__doc__


def test_help_of_acquisition_shows_each_method_with_its_arguments(tmp_path):
    text = pydoc.render_doc(vumiacq.Acquisition, renderer=pydoc.plaintext)
    for line in ["__init__(self, root)", "raw_event(self, /, index)", "parsed_event(self, /, index)",
                 "__getitem__(self, key, /)", "__len__(self, /)", "__iter__(self, /)"]:
        assert line in text, line
    # The constructor says what it opens and how it fails.
    assert "FileNotFoundError" in vumiacq.Acquisition.__init__.__doc__


def test_rts_cts_description_says_which_values_switch_flow_control_on(api):
    document = api.call("GET", "/openapi.json").json()
    closing = "1 switches flow control on, any other value switches it off."
    texts = []
    for path in document["paths"].values():
        for operation in path.values():
            texts += [p["description"] for p in operation.get("parameters", []) if p["name"] == "rts_cts"]
    for schema in document["components"]["schemas"].values():
        prop = schema.get("properties", {}).get("rts_cts", {})
        if "RTS/CTS flow control is enabled" in prop.get("description", ""):
            texts.append(prop["description"])
    assert len(texts) >= 3, texts
    assert all(t.endswith(closing) and "0 for off" not in t for t in texts), texts
