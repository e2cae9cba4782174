"""The reading routes in a server whose process has no descriptor left: each
answers its failure, never an empty list, a size of 0 or a missing event,
and answers right again once descriptors are free.

The server runs in this process, so the test takes the descriptors itself
(under a lowered soft limit) and asks through a connection opened before."""
import os

import pytest

from test_routes_common import METADATA, assert_error

import acqgen

NAMES = [f"run{i}" for i in range(10)]
EVENTS = [b"first event", b"second"]
PEDESTALS = b"\x1f\x8b pedestals"


def size_of(directory):
    """The bytes of the files under `directory`."""
    return sum(os.lstat(os.path.join(d, f)).st_size for d, _, files in os.walk(directory) for f in files)


def right_list(r, root):
    assert r.status_code == 200, r.text
    assert sorted(r.json()["acquisitions"]) == NAMES


def right_show_all(r, root):
    assert r.status_code == 200, r.text
    assert sorted(r.json()) == NAMES


def right_show(r, root):
    assert r.status_code == 200, r.text
    assert r.json() == {"path": None, "metadata": METADATA, "len": 2, "chunk_count": 1,
                        "total_size": size_of(root / "run3")}


def right_misc_data(r, root):
    assert (r.status_code, r.content) == (200, PEDESTALS)


def right_debug_info(r, root):
    assert r.status_code == 200, r.text
    assert r.json()["disk_usage"] == sum(size_of(root / name) for name in NAMES)


def right_event(r, root):
    assert (r.status_code, r.content) == (200, EVENTS[1])


ROUTES = [
    pytest.param("/acq/list", {}, right_list, id="list"),
    pytest.param("/acq/show-all", {"len": 1, "total_size": 1}, right_show_all, id="show-all"),
    pytest.param("/acq/show", {"name": "run3", "metadata": 1, "len": 1, "chunk_count": 1, "total_size": 1},
                 right_show, id="show"),
    pytest.param("/acq/misc-data", {"acquisition": "run3", "type": "pedestals_calibration"}, right_misc_data,
                 id="misc-data"),
    pytest.param("/server/debug-info", {}, right_debug_info, id="debug-info"),
    # Sent from its chunk file or not at all: the engine's own plain-text 503.
    pytest.param("/acq/event", {"acquisition": "run3", "index": 1}, right_event, id="event"),
]


@pytest.fixture
def filled(api):
    for i, name in enumerate(NAMES):
        acqgen.write_acquisition(api.root / name, {}, EVENTS, metadata=METADATA)
        (api.root / name / "notes").mkdir()
        (api.root / name / "notes" / "n.txt").write_bytes(b"x" * (i + 1))
    (api.root / "run3" / "pedestals_calibration").write_bytes(PEDESTALS)
    return api


@pytest.mark.parametrize("path, params, right", ROUTES)
def test_a_read_without_descriptors_fails_and_is_right_once_they_are_free(filled, descriptors, path, params,
                                                                          right):
    api = filled
    # Opens the connection (kept alive) and reads the API document before,
    # through another route: nothing of the route asked is held open.
    right_list(api.call("GET", "/acq/list"), api.root)
    answers = descriptors.asked(lambda: api.call("GET", path, params=params), times=2)
    descriptors.free()  # before any assertion: a failure's report reads files
    assert len(answers) == 2
    for r in answers:
        if path == "/acq/event":
            assert (r.status_code, r.text) == (503, "the event cannot be sent from its file now")
        else:
            assert_error(r, 0, 500, "unknown error occurred")
    right(api.call("GET", path, params=params), api.root)
