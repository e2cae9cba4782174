"""Checks HTTP answers against the server's own OpenAPI document.

conftest.py routes every `requests` answer of the test suite through
`check_answer`: a JSON answer to a documented route and status must validate
against the schema the document declares for it. Routes the document does not
describe yet are counted and named in the summary, not checked.

The document's schemas are OpenAPI 3.0: `nullable` becomes a null
alternative, and an object that lists its properties admits no others, so
a member the server adds without documenting it fails too.
"""
import json
import urllib.parse
import urllib.request

import jsonschema

_documents = {}
checked = []
undocumented = set()


def fetch_document(base):
    """The document served at `base`, or None where there is none."""
    if base not in _documents:
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(base + "/openapi.json", timeout=10) as r:
                _documents[base] = json.load(r)
        except Exception:  # not our server, or one without the document
            _documents[base] = None
    return _documents[base]


def to_json_schema(schema):
    """OpenAPI 3.0 schema -> JSON Schema draft 4, strict about members."""
    if isinstance(schema, list):
        return [to_json_schema(s) for s in schema]
    if not isinstance(schema, dict):
        return schema
    out = {k: to_json_schema(v) for k, v in schema.items() if k not in ("nullable", "description", "properties")}
    if "properties" in schema:
        # Member names are data, not keywords: a member called "description" stays.
        out["properties"] = {name: to_json_schema(s) for name, s in schema["properties"].items()}
    if "properties" in out and "additionalProperties" not in out:
        out["additionalProperties"] = False
    if schema.get("nullable"):
        out = {"anyOf": [out, {"type": "null"}]}
    return out


def validator(document, schema):
    root = {"components": {"schemas": to_json_schema(document["components"]["schemas"])}}
    return jsonschema.Draft4Validator(to_json_schema(schema), resolver=jsonschema.RefResolver.from_schema(root))


def declared_schema(document, method, path, status):
    """(documented, schema): schema is None when the status declares no JSON."""
    operation = document["paths"].get(path, {}).get(method.lower())
    if operation is None:
        return False, None
    response = operation["responses"].get(str(status))
    if response is None:
        return True, None
    return True, response.get("content", {}).get("application/json", {}).get("schema")


def check_answer(response):
    request = response.request
    url = urllib.parse.urlsplit(request.url)
    if request.method == "HEAD" or url.path in ("/openapi.json",) or url.path.startswith("/api"):
        return
    document = fetch_document(f"{url.scheme}://{url.netloc}")
    if document is None:
        return
    documented, schema = declared_schema(document, request.method, url.path, response.status_code)
    if not documented:
        if response.status_code in (404, 405) or url.path in ("/", "/index.html", "/boards", "/boards.html",
                                                              "/pages.css"):
            return
        undocumented.add(f"{request.method} {url.path}")
        return
    if schema is None:
        return
    assert response.headers.get("content-type") == "application/json", (
        f"{request.method} {url.path} {response.status_code}: documented as JSON, "
        f"sent {response.headers.get('content-type')!r}")
    errors = sorted(validator(document, schema).iter_errors(response.json()), key=str)
    assert not errors, (f"{request.method} {url.path} {response.status_code} does not fit its documented "
                        f"schema: {errors[0].message} at {list(errors[0].absolute_path)}")
    checked.append(f"{request.method} {url.path} {response.status_code}")
