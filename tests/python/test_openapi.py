"""The OpenAPI document at /openapi.json and the Swagger UI page under /api."""
import json
import pathlib
import shutil
import subprocess

import pytest


ROOT = pathlib.Path(__file__).resolve().parents[2]
WEB_MODULES = ROOT / "web" / "node_modules"

# (method, path, operation id, tag) of every operation, in the document's
# build order.
OPERATIONS = [
    ("post", "/acq", "create", "acquisition"),
    ("get", "/acq/output", "get_output", "acquisition"),
    ("put", "/acq/output", "set_output", "acquisition"),
    ("get", "/acq/show", "show", "acquisition"),
    ("get", "/acq/show-all", "show_all", "acquisition"),
    ("get", "/acq/event", "event", "acquisition"),
    ("get", "/acq/list", "list", "acquisition"),
    ("delete", "/acq", "delete", "acquisition"),
    ("get", "/acq/misc-data", "misc_data", "acquisition"),
    ("put", "/acq/misc-data", "set_misc_data", "acquisition"),
    ("put", "/acq/move", "move_acquisition", "acquisition"),
    ("put", "/board/raw", "write", "board"),
    ("get", "/board/raw", "read", "board"),
    ("put", "/server/data-format", "set_packager_configuration", "config"),
    ("put", "/server/shutdown", "shutdown", "config"),
    ("put", "/connection/udp", "connect_udp", "connection"),
    ("put", "/connection/serial", "configure_serial", "connection"),
    ("put", "/connection/d2xx", "configure_d2xx", "connection"),
    ("put", "/connection/d3xx", "connect_d3xx", "connection"),
    ("put", "/connection/disconnect", "disconnect", "connection"),
    ("put", "/connection/clear", "clear_buffers", "connection"),
    ("get", "/connection/info", "connection_info", "connection"),
    ("get", "/connection/list", "list_connections", "connection"),
    ("get", "/connection/mdns-scan", "mdns_scan", "connection"),
    ("get", "/server/debug-info", "debug_info", "config"),
]
METHOD_ORDER = ["get", "post", "put", "delete"]

COMPONENTS = sorted([
    "AcquisitionMetadata", "OutputAcquisition", "AcquisitionDetails", "AllAcquisitionDetails", "AcquisitionList",
    "DataPackages", "DeviceList", "ConnectionInfoResponse", "MdnsBoardList", "MdnsBoard", "DeviceListEntry",
    "ConnectionInfo", "UdpConnectionInfo", "SerialConnectionInfo", "D2xxConnectionInfo", "D3xxConnectionInfo",
    "D2xxConfiguration", "D3xxConfiguration", "D2xxTimeouts", "DebugInfo"])


@pytest.fixture
def document(api):
    r = api.call("GET", "/openapi.json")
    assert r.status_code == 200
    assert r.headers["content-type"] == "application/json"
    # Compact: no blanks, no line breaks.
    assert r.text == json.dumps(r.json(), separators=(",", ":"), ensure_ascii=False)
    return r.json()


def operations(document):
    return [(method, path, op["operationId"], op["tags"])
            for path, item in document["paths"].items() for method, op in item.items()]


def test_frame_and_order(document):
    assert list(document) == ["openapi", "info", "paths", "components"]
    assert document["openapi"] == "3.0.3"
    info = document["info"]
    assert list(info) == ["title", "description", "contact", "license", "version"]
    assert info["title"] == "zederid_or" and info["version"] == "0.3.0"
    assert info["description"].endswith("backend for VumiDAQ") and "\n" not in info["description"]
    assert set(info["contact"]) == {"name", "email"} and info["license"] == {"name": ""}
    assert list(document["components"]) == ["schemas"]

    paths = list(document["paths"])
    assert paths == sorted(paths, key=lambda p: p.encode())
    for item in document["paths"].values():
        assert list(item) == [m for m in METHOD_ORDER if m in item]
    assert list(document["components"]["schemas"]) == COMPONENTS


def test_operations_are_those_of_the_routes(document):
    expected = {(m, p): (op_id, tag) for m, p, op_id, tag in OPERATIONS}
    for method, path, op_id, tags in operations(document):
        assert (method, path) in expected, f"{method} {path} is not an API operation"
        assert (op_id, tags) == (expected[(method, path)][0], [expected[(method, path)][1]])
    # Every route is described, each once.
    described = [(m, p) for m, p, _, _ in operations(document)]
    assert sorted(described) == sorted((m, p) for m, p, _, _ in OPERATIONS)
    assert len(document["paths"]) == 21
    assert paths_first_last(document) == ("/acq", "/server/shutdown")


def paths_first_last(document):
    paths = list(document["paths"])
    return paths[0], paths[-1]


def test_parameters_and_bodies(document):
    paths = document["paths"]
    name = [{"name": "name", "in": "query", "description": "Name of an acquisition", "required": True,
             "schema": {"type": "string"}}]
    assert paths["/acq"]["post"]["parameters"] == name
    assert paths["/acq"]["delete"]["parameters"] == name
    assert paths["/acq"]["post"]["requestBody"] == {
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/AcquisitionMetadata"}}},
        "required": True}
    assert "requestBody" not in paths["/acq"]["delete"]
    output = paths["/acq/output"]["put"]["parameters"][0]
    assert output["required"] is False and output["schema"] == {"type": "string", "nullable": True}
    assert paths["/acq/output"]["get"]["responses"]["200"]["content"]["application/json"]["schema"] == {
        "$ref": "#/components/schemas/OutputAcquisition"}
    assert "parameters" not in paths["/board/raw"]["put"]
    assert list(paths["/board/raw"]["get"]["responses"]) == ["200", "408", "409", "500"]
    assert [p["name"] for p in paths["/connection/udp"]["put"]["parameters"]] == ["board", "receiver"]
    assert [p["name"] for p in paths["/server/data-format"]["put"]["parameters"]] == ["model", "events", "answers"]
    timeout = paths["/connection/mdns-scan"]["get"]["parameters"][0]
    assert timeout["schema"] == {"type": "integer", "format": "int64", "minimum": 0, "nullable": True}
    index = paths["/acq/event"]["get"]["parameters"][1]
    assert index["required"] is True and index["schema"] == {"type": "integer", "minimum": 0}


def test_components(document):
    schemas = document["components"]["schemas"]
    assert "required" not in schemas["AcquisitionDetails"]
    assert schemas["MdnsBoard"]["required"] == ["name", "host", "addresses", "port", "board", "fw", "mac"]
    assert schemas["ConnectionInfoResponse"]["required"] == ["connected"]
    assert schemas["ConnectionInfoResponse"]["properties"]["connection_info"] == {
        "allOf": [{"$ref": "#/components/schemas/ConnectionInfo"}], "nullable": True}
    assert schemas["ConnectionInfo"]["oneOf"][3] == {"$ref": "#/components/schemas/D3xxConnectionInfo"}
    d2xx = schemas["D2xxConnectionInfo"]
    assert d2xx["required"] == ["serial_number", "baud_rate", "rts_cts"]
    assert d2xx["properties"]["baud_rate"]["description"] == "Baud rate of the connection"
    assert schemas["SerialConnectionInfo"]["properties"]["baud_rate"]["description"] == "Baud rate of the connection."
    assert d2xx["description"].startswith("Holds information about a D2XX connection.\n\n# Examples\n```ignore\n")
    assert schemas["DataPackages"]["description"] == (
        "Schema for hex-encoded data packages.\n\nCan be used for commands, answers, and events.")
    debug = schemas["DebugInfo"]["properties"]
    assert debug["disk_usage"]["description"].endswith("the size of all acquisitions")
    assert debug["system"]["type"] == "object" and "process" in debug["system"]["properties"]
    entry = schemas["DeviceListEntry"]["oneOf"]
    assert [list(kind["properties"]) for kind in entry] == [["Serial"], ["D2xx"], ["D3xx"]]
    d2xx_entry = entry[1]["properties"]["D2xx"]
    assert d2xx_entry["required"] == ["serial_number", "index", "description"]
    assert d2xx_entry["properties"]["index"] == {"type": "integer", "minimum": 0}
    for schema in schemas.values():
        text = json.dumps(schema)
        for banned in ("title", "default", "example", "enum", "maximum", "pattern", "readOnly"):
            assert f'"{banned}"' not in text.replace('"Examples', "")


@pytest.mark.skipif(shutil.which("node") is None or not (WEB_MODULES / "@apidevtools").exists(),
                    reason="node or the web packages (scripts/setup) are missing")
def test_document_is_valid_openapi(api, tmp_path):
    r = api.call("GET", "/openapi.json")
    (tmp_path / "openapi.json").write_text(r.text)
    run = subprocess.run(["node", str(ROOT / "tests" / "pages" / "validate_openapi.cjs"), str(tmp_path / "openapi.json")],
                         capture_output=True, text=True, timeout=120, env={"NODE_PATH": str(WEB_MODULES), "PATH": "/usr/bin:/bin"})
    assert run.returncode == 0 and run.stdout.strip() == "valid", run.stdout + run.stderr


def test_document_is_the_same_every_time(api):
    first = api.call("GET", "/openapi.json")
    assert api.call("GET", "/openapi.json").content == first.content
    head = api.call("HEAD", "/openapi.json")
    assert head.status_code == 200 and head.content == b""


def test_documentation_page(api):
    r = api.call("GET", "/api", allow_redirects=False)
    assert (r.status_code, r.headers["location"]) == (303, "/api/")
    page = api.call("GET", "/api/")
    assert page.status_code == 200 and page.headers["content-type"] == "text/html; charset=utf-8"
    assert "swagger-ui-bundle.js" in page.text and "swagger-initializer.js" in page.text
    init = api.call("GET", "/api/swagger-initializer.js")
    for setting in ('url: "/openapi.json"', 'layout: "BaseLayout"', "tryItOutEnabled: true", 'validatorUrl: "none"'):
        assert setting in init.text

    for name, content_type in [("swagger-ui-bundle.js", "text/javascript; charset=utf-8"),
                               ("swagger-ui.css", "text/css; charset=utf-8"),
                               ("index.css", "text/css; charset=utf-8"),
                               ("favicon-32x32.png", "image/png"),
                               ("index.html", "text/html; charset=utf-8")]:
        asset = api.call("GET", "/api/" + name)
        assert (asset.status_code, asset.headers["content-type"]) == (200, content_type), name
        assert len(asset.content) > 0
    assert api.call("GET", "/api/favicon-32x32.png").content.startswith(b"\x89PNG")
    bundle = (WEB_MODULES / "swagger-ui-dist" / "swagger-ui-bundle.js")
    if bundle.exists():
        assert api.call("GET", "/api/swagger-ui-bundle.js").content == bundle.read_bytes()

    for unknown in ("nope.js", "swagger-ui-bundle.js.map", "swagger-ui-standalone-preset.js", "%2e%2e/openapi.json",
                    "index.html/", "sub/index.html"):
        assert api.call("GET", "/api/" + unknown).status_code == 404, unknown


D2XX_TEXT = ("Connect to a board through D2XX.\n\nThis method can also be used to configure an open connection, as long\n"
             "as the \"serial_number\" field is not provided.\n\nIf connecting, this method will disconnect any open "
             "connection before\nattempting to connect.\n")
# operation id -> (summary, description, {status: (description, JSON component or None)})
TEXTS = {
    "show": ("Fetch acquisition details.",
             "Fetch acquisition details.\n\nGets a YAML-encoded string describing the acquisition.",
             {"200": ("Successfully retrieved acquisition information", "AcquisitionDetails"),
              "400": ("No acquisition with the given name", None)}),
    "show_all": ("Fetch details for all acquisitions.", "Fetch details for all acquisitions.",
                 {"200": ("Successfully retrieved acquisition information", "AllAcquisitionDetails"),
                  "400": ("No acquisition with the given name", None)}),
    "list": ("List all acquisitions.",
             "List all acquisitions.\n\nGets a list of all acquisitions existing in the root directory of the server.",
             {"200": ("Successfully retrieved acquisition information", "AcquisitionList")}),
    "event": ("Fetch an event from an acquisition.",
              "Fetch an event from an acquisition.\n\nGets a single event from an acquisition as raw binary.",
              {"200": ("Successfully retrieved acquisition information", None),
               "400": ("No acquisition with the given name, or the index is out of bounds.", None)}),
    "misc_data": ("Get misc data from an acquisition", "Get misc data from an acquisition",
                  {"200": ("Successfully retrieved misc data", None),
                   "400": ("No acquisition with the given name or no such misc data", None),
                   "500": ("Server failed to read misc data", None)}),
    "set_misc_data": ("Set misc data for an acquisition", "Set misc data for an acquisition",
                      {"200": ("Successfully set misc data", None),
                       "400": ("No acquisition with the given name or no such misc data", None),
                       "500": ("Server failed to write misc data", None)}),
    "move_acquisition": ("Move acquisition from one place to another.",
                         "Move acquisition from one place to another.\n\n"
                         "Currently this only works for renaming within the root directory",
                         {"200": ("Successfully moved acquisition", None),
                          "400": ("No acquisition with the given name or invalid destination name", None),
                          "500": ("Server failed to move the acquisition for an unknown reason", None)}),
    "debug_info": ("Get debug information", "Get debug information",
                   {"200": ("Successfully retrieved system info", "DebugInfo"),
                    "500": ("Failed to retrieve system info", None)}),
    "configure_serial": ("Connect to a board over a serial port.",
                         D2XX_TEXT.replace("through D2XX", "over a serial port").replace("serial_number", "port"),
                         {"200": ("Successfully connected", None),
                          "400": ("Connection could not be established", None),
                          "409": ("Attempted to reconfigure a non-existent connection", None)}),
    "configure_d2xx": ("Connect to a board through D2XX.", D2XX_TEXT,
                       {"200": ("Successfully connected", None),
                        "400": ("Connection could not be established", None),
                        "409": ("Attempted to reconfigure a non-existent connection", None)}),
    "connect_d3xx": ("Connect to a board through D3XX.", D2XX_TEXT.replace("D2XX", "D3XX"),
                     {"200": ("Successfully connected", None),
                      "400": ("Connection could not be established", None),
                      "409": ("Attempted to reconfigure a non-existent connection", None)}),
    "mdns_scan": ("Scan the local network for boards using mDNS.",
                  "Scan the local network for boards using mDNS.\n\n"
                  "The request takes as long as the scan duration to complete.",
                  {"200": ("Successfully scanned for boards", "MdnsBoardList"),
                   "500": ("Server failed to scan for boards", None)}),
    "list_connections": ("List all devices connected to the system.",
                         "List all devices connected to the system.\n\nIncludes the currently device, if connected.",
                         {"200": ("Successfully listed devices", "DeviceList"),
                          "500": ("Server failed to list devices", None)}),
    "connection_info": ("Get information about the current connection.",
                        "Get information about the current connection.",
                        {"200": ("Successfully fetched connection details", "ConnectionInfoResponse"),
                         "500": ("Server failed to fetch connection details", None)}),
    "clear_buffers": ("Clear input and output buffers for the current connection.",
                      "Clear input and output buffers for the current connection.",
                      {"200": ("Successfully cleared buffers", None), "409": ("There is no connection", None),
                       "500": ("Server failed to clear buffers", None)}),
    "disconnect": ("Disconnect any open connection.", "Disconnect any open connection.",
                   {"200": ("Successfully disconnected", None), "500": ("Server failed to disconnect", None)}),
}
QUERY_MODELS = {"show": ["name", "path", "metadata", "len", "chunk_count", "total_size"],
                "show_all": ["path", "metadata", "len", "chunk_count", "total_size"],
                "event": ["acquisition", "index"], "misc_data": ["acquisition", "type"],
                "set_misc_data": ["acquisition", "type"], "move_acquisition": ["source_name", "dest_name"],
                "configure_serial": ["port", "baud_rate", "rts_cts", "timeout_ms"],
                "configure_d2xx": ["serial_number", "baud_rate", "rts_cts", "timeouts"],
                "connect_d3xx": ["serial_number", "timeouts"], "mdns_scan": ["timeout_ms"]}


def test_texts_of_the_routes(document):
    """Each route's own texts."""
    by_id = {op["operationId"]: op for item in document["paths"].values() for op in item.values()}
    for op_id, (summary, description, responses) in TEXTS.items():
        assert op_id in by_id, f"{op_id} is not described"
        op = by_id[op_id]
        assert (op["summary"], op["description"]) == (summary, description), op_id
        shown = {status: (r["description"],
                          r.get("content", {}).get("application/json", {}).get("schema", {}).get("$ref", "")
                          .removeprefix("#/components/schemas/") or None)
                 for status, r in op["responses"].items()}
        assert shown == responses, op_id
        assert [p["name"] for p in op.get("parameters", [])] == QUERY_MODELS.get(op_id, []), op_id
    assert by_id["set_misc_data"]["requestBody"] == {
        "description": "Raw misc data", "required": True,
        "content": {"application/octet-stream": {"schema": {"type": "string", "format": "binary"}}}}
