"""After PUT /server/shutdown the workers are gone: every route that needs
one answers 408 once its request time limit has passed, and the server goes
on serving."""
from concurrent.futures import ThreadPoolExecutor

import requests

from test_routes_common import METADATA, assert_error

TIMEOUT = (13, 408, "timed out while waiting for a response")


def test_routes_time_out_after_shutdown(api):
    api.create("run")
    r = api.call("PUT", "/server/shutdown")
    assert (r.status_code, r.content) == (200, b"")
    requests_to_make = [
        ("PUT", "/connection/udp", {"params": {"board": "127.0.0.1:4660", "receiver": "127.0.0.1:0"}}),
        ("PUT", "/connection/serial", {"params": {"port": "/dev/null"}}),
        ("PUT", "/connection/serial", {}),
        ("PUT", "/connection/d2xx", {"params": {"serial_number": "FT1"}}),
        ("PUT", "/connection/d2xx", {"params": {"baud_rate": 9600}}),
        ("PUT", "/connection/d3xx", {"params": {"serial_number": "D3A"}}),
        ("PUT", "/connection/d3xx", {}),
        ("PUT", "/connection/disconnect", {}),
        ("PUT", "/connection/clear", {}),
        ("GET", "/connection/info", {}),
        ("GET", "/connection/list", {}),
        ("GET", "/board/raw", {"json": {"packages": []}}),
        ("PUT", "/board/raw", {"json": {"packages": ["ad010000"]}}),
        ("PUT", "/server/data-format", {"params": {"model": "x", "events": "fafb", "answers": "fcfd"}}),
        ("GET", "/acq/output", {}),
        ("PUT", "/acq/output", {"params": {"name": "run"}}),
        ("PUT", "/acq/output", {}),
    ]

    def one(item):
        method, path, kwargs = item
        with requests.Session() as s:
            s.trust_env = False
            return s.request(method, api.base + path, timeout=30, **kwargs)

    with ThreadPoolExecutor(len(requests_to_make)) as pool:
        answers = list(pool.map(one, requests_to_make))
    for (method, path, _), r in zip(requests_to_make, answers):
        assert r.status_code == 408, (method, path, r.text)
        assert_error(r, *TIMEOUT)
    # Routes without a worker still answer at once; with no output, a
    # DELETE needs no worker either.
    assert (api.root / "run" / "metadata.yml").exists()
    r = api.call("POST", "/acq", params={"name": "run2"}, json={"metadata": METADATA})
    assert (r.status_code, r.text) == (200, "null")
    r = api.call("DELETE", "/acq", params={"name": "run"})
    assert (r.status_code, r.text) == (200, "null")
    assert api.call("PUT", "/board/raw", json={"packages": ["xyz"]}).status_code == 400
    r = api.call("GET", "/connection/mdns-scan", params={"timeout_ms": 0})
    assert r.status_code in (200, 500), r.text  # needs no worker; multicast may be unavailable here
