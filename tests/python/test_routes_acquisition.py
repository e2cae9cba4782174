"""POST/DELETE /acq and GET/PUT /acq/output against a real server."""
import os

import pytest
import yaml

from test_routes_common import METADATA, Api, assert_error, tree

INVALID = (1, 400, "invalid arguments")
EXISTS = (7, 400, "already exists")
BAD_NAME = (8, 400, "acquisition name is invalid")
NO_SUCH = (9, 400, "no acquisition with the given name")

# Names that are not one plain component of the root (or carry control
# characters), as they reach the server once the query is decoded.
BAD_NAMES = ["", ".", "..", "a/b", "/abs", "a\\b", "C:", "c:run", "a\x00b", "a\nb", "tab\there", "del\x7f"]


def post(api, name, metadata=METADATA):
    return api.call("POST", "/acq", params={"name": name}, json={"metadata": metadata})


def delete(api, name):
    return api.call("DELETE", "/acq", params={"name": name})


def set_output(api, name=None):
    return api.call("PUT", "/acq/output", params={} if name is None else {"name": name})


def test_create(api):
    text = "# a comment\nregisters: {b: 2, a: 1}\nparams:\n  extra: [1, 2]\n  samples: 4\n  model: x\n  channels: 2\n  windows: 3\n"
    r = post(api, "run1", text)
    assert (r.status_code, r.text, r.headers["content-type"]) == (200, "null", "application/json")
    stored = (api.root / "run1" / "metadata.yml").read_text()
    # The store's own rendering: params first, the four named keys first.
    assert "comment" not in stored
    assert list(yaml.safe_load(stored)) == ["params", "registers"]
    assert list(yaml.safe_load(stored)["params"]) == ["model", "channels", "windows", "samples", "extra"]
    assert api.output() is None

    assert_error(post(api, "run1"), *EXISTS)
    bad_metadata = ["params: [", "params:\n  model: x\n  channels: 1\n  windows: 1\n  samples: 1\n",
                    "params:\n  model: x\n  channels: a\n  windows: 1\n  samples: 1\nregisters: {}\n"]
    for text in bad_metadata:
        assert_error(post(api, "run2", text), *INVALID)
    # Metadata is checked before the name.
    assert_error(post(api, "a/b", "params: ["), *INVALID)
    for name in BAD_NAMES:
        assert_error(post(api, name), *BAD_NAME)
    assert sorted(os.listdir(api.root)) == ["run1"]


def test_create_refusals_before_the_handler(api):
    r = api.call("POST", "/acq", json={"metadata": METADATA})
    assert (r.status_code, r.text) == (400, "Failed to deserialize query string: missing field `name`")
    r = api.call("POST", "/acq", params={"name": "x"}, data=b'{"metadata": ""}')
    assert r.status_code == 415
    r = api.call("POST", "/acq", params={"name": "x"}, json={"metadata": 1})
    assert r.status_code == 422
    assert os.listdir(api.root) == []


def test_output(api):
    assert api.output() is None
    r = api.call("GET", "/acq/output")
    assert (r.text, r.headers["content-type"]) == ('{"name":null}', "application/json")
    api.create("run1")
    (api.root / "plain_dir").mkdir()
    assert (set_output(api, "run1").status_code, set_output(api, "run1").text) == (200, "null")
    assert api.output() == "run1"
    for name in ["missing", "plain_dir", *BAD_NAMES]:
        assert_error(set_output(api, name), *NO_SUCH)
        assert api.output() == "run1", name
    # Naming the output again is accepted.
    assert set_output(api, "run1").status_code == 200
    assert api.output() == "run1"
    for _ in range(2):
        r = set_output(api)
        assert (r.status_code, r.text) == (200, "null")
        assert api.output() is None
    r = api.call("PUT", "/acq/output?name=a&name=b")
    assert (r.status_code, r.text) == (400, "Failed to deserialize query string: duplicate field `name`")


def test_delete(api, tmp_path):
    root = api.root
    api.create("run1")
    api.create("run2")
    (root / "no_metadata").mkdir()
    (root / "no_metadata" / "x.bin").write_bytes(b"1")
    (root / "file").write_bytes(b"keep")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "precious").write_bytes(b"1")
    os.symlink(outside, root / "link_out")
    os.symlink(root, root / "link_root")
    os.symlink(root / "run2", root / "link_in")

    assert set_output(api, "run1").status_code == 200
    assert_error(delete(api, "missing"), *BAD_NAME)
    for name in BAD_NAMES:
        assert_error(delete(api, name), *BAD_NAME)
    # Links are never followed, wherever they point; a file is no acquisition.
    for name in ["file", "link_out", "link_root", "link_in"]:
        assert_error(delete(api, name), *NO_SUCH)
    assert (outside / "precious").exists() and (root / "run2" / "metadata.yml").exists()
    assert (root / "file").read_bytes() == b"keep"

    # Another acquisition goes; the output stays.
    for name in ["no_metadata", "run2"]:
        r = delete(api, name)
        assert (r.status_code, r.text) == (200, "null"), name
        assert not (root / name).exists()
    assert api.output() == "run1"
    # The output goes with its acquisition.
    assert delete(api, "run1").status_code == 200
    assert not (root / "run1").exists()
    assert api.output() is None
    r = api.call("DELETE", "/acq")
    assert (r.status_code, r.text) == (400, "Failed to deserialize query string: missing field `name`")


def test_delete_output_under_a_root_given_through_a_link(tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    os.symlink(real, tmp_path / "alias")
    a = Api(tmp_path / "alias")
    try:
        a.create("run")
        assert set_output(a, "run").status_code == 200
        assert delete(a, "run").status_code == 200
        assert not (real / "run").exists()
        assert a.output() is None
        # Created again under the same name: a fresh, empty acquisition.
        a.create("run")
        assert sorted(os.listdir(real / "run")) == ["metadata.yml"]
    finally:
        a.stop()


def test_output_never_names_a_link_or_a_name_show_refuses(api, tmp_path):
    api.create("run")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "metadata.yml").write_text(METADATA)
    os.symlink(outside, api.root / "leads_out")
    os.symlink(api.root / "run", api.root / "sibling_link")
    for odd in ["back\\slash", "tab\there"]:
        (api.root / odd).mkdir()
        (api.root / odd / "metadata.yml").write_text(METADATA)
    assert set_output(api, "run").status_code == 200
    for name in ["leads_out", "sibling_link", "back\\slash", "tab\there", ".removing"]:
        assert_error(set_output(api, name), *NO_SUCH)
        assert api.output() == "run"
    assert sorted(os.listdir(outside)) == ["metadata.yml"]
    r = api.call("GET", "/acq/show", params={"name": api.output()})
    assert r.status_code == 200


def test_links_in_the_root_for_every_route(api, tmp_path):
    """One root: a real acquisition, a link to it (a sibling), a link to an
    acquisition outside the root, a dangling link, a link to a file and a
    link loop. Reading routes take a link to an acquisition as that
    acquisition under the link's name; writing routes refuse every link; the
    rest is no acquisition; nothing outside the root is written."""
    from test_routes_acq_details import FLAGS, write_chunk
    from test_routes_debug_info import tree_size

    root = api.root
    api.create("run")
    write_chunk(root / "run", 0, [b"inside"])
    (root / "run" / "readout_metadata").write_bytes(b"in-cal")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "metadata.yml").write_text(METADATA)
    write_chunk(outside, 0, [b"outside"])
    (outside / "readout_metadata").write_bytes(b"out-cal")
    (root / "afile").write_bytes(b"x")
    os.symlink(root / "run", root / "sibling")
    os.symlink(outside, root / "leads_out")
    os.symlink(root / "missing", root / "dangling")
    os.symlink(root / "afile", root / "to_file")
    os.symlink("loop_b", root / "loop_a")
    os.symlink("loop_a", root / "loop_b")
    outside_before = tree(outside)
    readable = {"run": (b"inside", b"in-cal"), "sibling": (b"inside", b"in-cal"), "leads_out": (b"outside", b"out-cal")}
    links = ["sibling", "leads_out", "dangling", "to_file", "loop_a"]
    nothing = ["dangling", "to_file", "loop_a", "loop_b"]

    # Reading.
    assert sorted(api.call("GET", "/acq/list").json()["acquisitions"]) == sorted(readable)
    r = api.call("GET", "/acq/show-all", params={f: 1 for f in FLAGS})
    assert r.status_code == 200, r.text
    assert sorted(r.json()) == sorted(readable)
    for name, (event, calibration) in readable.items():
        target = outside if name == "leads_out" else root / "run"
        details = {"path": str(root / name), "metadata": METADATA, "len": 1, "chunk_count": 1,
                   "total_size": tree_size(target)}
        assert r.json()[name] == details, name
        shown = api.call("GET", "/acq/show", params={"name": name, **{f: 1 for f in FLAGS}})
        assert (shown.status_code, shown.json()) == (200, details), name
        got = api.call("GET", "/acq/event", params={"acquisition": name, "index": 0})
        assert (got.status_code, got.content) == (200, event), name
        got = api.call("GET", "/acq/misc-data", params={"acquisition": name, "type": "readout_metadata"})
        assert (got.status_code, got.content) == (200, calibration), name
    usage = api.call("GET", "/server/debug-info").json()["disk_usage"]
    assert usage == 2 * tree_size(root / "run") + tree_size(outside)
    for name in nothing:
        assert_error(api.call("GET", "/acq/show", params={"name": name}), *NO_SUCH)
        assert_error(api.call("GET", "/acq/event", params={"acquisition": name, "index": 0}), *NO_SUCH)
        assert_error(api.call("GET", "/acq/misc-data", params={"acquisition": name, "type": "readout_metadata"}),
                     *NO_SUCH)

    # Writing.
    for name in links:
        assert_error(api.call("PUT", "/acq/misc-data", params={"acquisition": name, "type": "readout_metadata"},
                              data=b"written"), *NO_SUCH)
        assert_error(set_output(api, name), *NO_SUCH)
        assert_error(api.call("PUT", "/acq/move", params={"source_name": name, "dest_name": "new"}), *BAD_NAME)
        assert_error(api.call("PUT", "/acq/move", params={"source_name": "run", "dest_name": name}), *INVALID)
        assert_error(delete(api, name), *NO_SUCH)
        assert_error(post(api, name), *EXISTS)
    assert api.output() is None
    assert tree(outside) == outside_before
    assert (root / "run" / "readout_metadata").read_bytes() == b"in-cal"
    assert sorted(os.listdir(root)) == sorted(["run", "afile", *links, "loop_b"])
    assert all(os.path.islink(root / name) for name in links)
