"""GET /acq/show, /acq/show-all and /acq/list against a real server."""
import os
import struct
import threading

import pytest

from test_routes_common import METADATA, Api, assert_error

NO_SUCH = (9, 400, "no acquisition with the given name")
UNKNOWN = (0, 500, "unknown error occurred")
FLAGS = ["path", "metadata", "len", "chunk_count", "total_size"]
BAD_NAMES = ["", ".", "..", "a/b", "/abs", "a\\b", "C:", "c:run", "a\x00b", "a\nb"]


def write_chunk(directory, n, events):
    """Chunk `n` as the store writes it: a head, the events, their index."""
    data = struct.pack("<II", 1, 0)
    index = b""
    for event in events:
        index += struct.pack("<II", len(data), len(event))
        data += event
    (directory / f"{n}.bin").write_bytes(data)
    (directory / f"{n}.idx").write_bytes(index)


def raw_entry(api, name):
    """A root entry with a metadata.yml under a name given as bytes (a name
    Python's str paths cannot hold)."""
    entry = os.path.join(os.fsencode(api.root), name)
    os.mkdir(entry)
    with open(os.path.join(entry, b"metadata.yml"), "w") as f:
        f.write(METADATA)


def show(api, name, **flags):
    return api.call("GET", "/acq/show", params={"name": name, **flags})


def tree_size(path):
    total = 0
    for entry in os.scandir(path):
        total += tree_size(entry.path) if entry.is_dir(follow_symlinks=False) else \
            entry.stat(follow_symlinks=False).st_size
    return total


@pytest.mark.parametrize("flag_value, requested", [
    (None, False), ("0", False), ("1", True), ("2", True), ("+7", True), ("00", False),
    ("18446744073709551615", True),
])
def test_show_flags(api, flag_value, requested):
    api.create("run")
    write_chunk(api.root / "run", 0, [b"a", b"bc"])
    params = {} if flag_value is None else {f: flag_value for f in FLAGS}
    r = show(api, "run", **params)
    assert (r.status_code, r.headers["content-type"]) == (200, "application/json")
    expected = {"path": str(api.root / "run"), "metadata": METADATA, "len": 2, "chunk_count": 1,
                "total_size": tree_size(api.root / "run")}
    assert r.json() == {k: (v if requested else None) for k, v in expected.items()}
    assert list(r.json()) == FLAGS


@pytest.mark.parametrize("flag_value", ["true", "", "-1", "1.0", "18446744073709551616", "0x1"])
def test_show_flags_refused_before_the_handler(api, flag_value):
    api.create("run")
    for route, params in [("/acq/show", {"name": "run"}), ("/acq/show-all", {})]:
        r = api.call("GET", route, params={**params, "len": flag_value})
        assert r.status_code == 400
        assert r.text.startswith("Failed to deserialize query string: ")
    r = api.call("GET", "/acq/show")
    assert (r.status_code, r.text) == (400, "Failed to deserialize query string: missing field `name`")


def test_show_names(api, tmp_path):
    api.create("run")
    (api.root / "plain_dir").mkdir()
    (api.root / "file").write_text("x")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "metadata.yml").write_text(METADATA)
    os.symlink(outside, api.root / "leads_out")
    os.symlink(api.root / "run", api.root / "sibling_link")
    # An acquisition above the root that ".." would reach.
    (api.root.parent / "metadata.yml").write_text(METADATA)
    for name in ["missing", "plain_dir", "file", *BAD_NAMES]:
        assert_error(show(api, name, path=1), *NO_SUCH)
    # A link to an acquisition is that acquisition under the link's name.
    for name in ["run", "leads_out", "sibling_link"]:
        r = show(api, name, path=1)
        assert (r.status_code, r.json()["path"]) == (200, str(api.root / name))


def test_show_details_of_odd_acquisitions(api):
    api.create("run")
    run = api.root / "run"
    # Chunks 0, 1 and 3: the gap ends the chunks.
    write_chunk(run, 0, [b"a"] * 3)
    write_chunk(run, 1, [b"b"] * 4)
    write_chunk(run, 3, [b"c"] * 5)
    (run / "pedestals_calibration").write_bytes(b"p" * 100)
    (run / "sub").mkdir()
    (run / "sub" / "deep").write_bytes(b"d" * 10)
    text = "# kept as stored\nparams: {model: x, channels: 1, windows: 1, samples: 1}\nregisters: {}\n"
    (run / "metadata.yml").write_text(text)
    details = show(api, "run", **{f: 1 for f in FLAGS}).json()
    assert (details["len"], details["chunk_count"], details["metadata"]) == (7, 2, text)
    assert details["total_size"] == tree_size(run)
    # metadata.yml that is a directory still makes an acquisition, but its
    # text cannot be read.
    (api.root / "dir_meta").mkdir()
    (api.root / "dir_meta" / "metadata.yml").mkdir()
    assert show(api, "dir_meta", len=1).json()["len"] == 0
    assert_error(show(api, "dir_meta", metadata=1), *UNKNOWN)


def test_show_all(api):
    assert api.call("GET", "/acq/show-all").json() == {}
    names = [f"acq{i}" for i in range(30)]
    for i, name in enumerate(names):
        api.create(name)
        write_chunk(api.root / name, 0, [b"e"] * i)
    (api.root / "plain_dir").mkdir()
    (api.root / "file").write_text("x")
    r = api.call("GET", "/acq/show-all")
    assert r.status_code == 200
    assert r.json() == {n: dict.fromkeys(FLAGS) for n in names}
    r = api.call("GET", "/acq/show-all", params={"len": 1, "path": 1})
    assert r.json() == {n: {"path": str(api.root / n), "metadata": None, "len": i, "chunk_count": None,
                            "total_size": None} for i, n in enumerate(names)}


def test_show_all_of_a_missing_root(tmp_path):
    a = Api(tmp_path / "missing")
    try:
        r = a.call("GET", "/acq/show-all")
        assert (r.status_code, r.text) == (200, "{}")
        r = a.call("GET", "/acq/list")
        assert (r.status_code, r.text) == (200, '{"acquisitions":[]}')
    finally:
        a.stop()


def test_show_all_while_acquisitions_are_removed(api):
    """Every answer is whole: an acquisition removed while the listing reads
    it is left out, never an error."""
    names = [f"acq{i}" for i in range(200)]
    for name in names:
        api.create(name)
    answers = []

    def ask():
        for _ in range(10):
            r = api.call("GET", "/acq/show-all", params={"metadata": 1})
            answers.append((r.status_code, r.json()))

    asker = threading.Thread(target=ask)
    asker.start()
    for name in names:
        api.call("DELETE", "/acq", params={"name": name})
    asker.join()
    for status, body in answers:
        assert status == 200, body
        assert set(body) <= set(names)
        assert all(v["metadata"] == METADATA for v in body.values())


def test_list_order_is_the_directory_order(api):
    assert api.call("GET", "/acq/list").json() == {"acquisitions": []}
    names = [f"acq{i}" for i in range(45)]
    for name in names:
        api.create(name)
    (api.root / "plain_dir").mkdir()
    (api.root / "plain_dir" / "nested").mkdir()
    (api.root / "plain_dir" / "nested" / "metadata.yml").write_text(METADATA)
    (api.root / "deep_meta").mkdir()
    (api.root / "deep_meta" / "sub").mkdir()
    (api.root / "deep_meta" / "sub" / "metadata.yml").write_text(METADATA)
    (api.root / "dir_meta").mkdir()
    (api.root / "dir_meta" / "metadata.yml").mkdir()
    (api.root / "file").write_text("x")
    expected = [n for n in os.listdir(api.root) if n in names or n == "dir_meta"]
    r = api.call("GET", "/acq/list")
    assert (r.status_code, r.headers["content-type"]) == (200, "application/json")
    assert r.json() == {"acquisitions": expected}


def test_list_skips_unreadable_entries(api):
    api.create("run")
    # A name that is not UTF-8 cannot be a JSON string: left out.
    raw_entry(api, b"bad\xff")
    # Without search permission nothing inside can be looked up (root
    # ignores permissions, so this only bites for other users).
    (api.root / "locked").mkdir()
    (api.root / "locked" / "metadata.yml").write_text(METADATA)
    os.chmod(api.root / "locked", 0)
    try:
        listed = api.call("GET", "/acq/list").json()["acquisitions"]
        assert "run" in listed and "bad\ufffd" not in listed
        assert ("locked" in listed) == (os.geteuid() == 0)
    finally:
        os.chmod(api.root / "locked", 0o755)


def odd_root(api, tmp_path):
    """Root entries that hold metadata.yml (or lead to one) but are no
    acquisition to the routes: a link to the root (which holds none), and
    names that /acq/show refuses (a backslash, a tab, a control character,
    not UTF-8); and beside them what the routes read: links to a sibling and
    out of the root, and the hidden name ".removing"."""
    api.create("run")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "metadata.yml").write_text("secret: outside\n")
    os.symlink(outside, api.root / "leads_out")
    os.symlink(api.root / "run", api.root / "sibling_link")
    os.symlink(api.root, api.root / "root_link")
    for odd in [b"back\\slash", b"tab\there", b"bell\x07", b"bad\xff", b".removing"]:
        raw_entry(api, odd)
    return ["root_link", "back\\slash", "tab\there", "bell\x07"]


def test_listings_show_exactly_the_names_the_routes_take(api, tmp_path):
    refused = odd_root(api, tmp_path)
    taken = ["run", "leads_out", "sibling_link", ".removing"]
    assert sorted(api.call("GET", "/acq/list").json()["acquisitions"]) == sorted(taken)
    r = api.call("GET", "/acq/show-all", params={f: 1 for f in FLAGS})
    assert r.status_code == 200, r.text
    assert sorted(r.json()) == sorted(taken)
    assert r.json()["leads_out"]["metadata"] == "secret: outside\n"
    # The report's disk usage counts the same acquisitions, those behind
    # links included.
    usage = 2 * tree_size(api.root / "run") + tree_size(tmp_path / "outside") + tree_size(api.root / ".removing")
    assert api.call("GET", "/server/debug-info").json()["disk_usage"] == usage
    for name in refused:
        assert_error(show(api, name), *NO_SUCH)
    for name in taken:
        assert show(api, name).status_code == 200


def test_show_all_skips_a_name_that_is_not_utf8(api):
    api.create("good")
    raw_entry(api, b"bad\xff")
    r = api.call("GET", "/acq/show-all", params={"path": 1})
    assert (r.status_code, r.json()) == (200, {"good": {**dict.fromkeys(FLAGS), "path": str(api.root / "good")}})
