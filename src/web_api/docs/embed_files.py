"""Writes a C++ source holding files as byte tables (embedded_files.hpp).

usage: embed_files.py OUTPUT.cpp FUNCTION NAME=PATH... [-- FUNCTION NAME=PATH...]...

Each FUNCTION returns its files in the order given; NAME is the name the
file is served under.
"""
import sys


def literal(data):
    out = []
    line = []
    width = 0
    for byte in data:
        if 32 <= byte < 127 and byte not in (34, 92, 63):  # not " \ ?
            piece = chr(byte)
        else:
            piece = "\\%03o" % byte  # fixed width: a following digit cannot join it
        line.append(piece)
        width += len(piece)
        if width >= 160:
            out.append('"' + "".join(line) + '"')
            line, width = [], 0
    if line or not out:
        out.append('"' + "".join(line) + '"')
    return "\n    ".join(out)


def main(argv):
    output, groups = argv[0], []
    for arg in argv[1:]:
        if arg == "--":
            continue
        if "=" not in arg:
            groups.append((arg, []))
        else:
            name, path = arg.split("=", 1)
            groups[-1][1].append((name, path))
    parts = ['#include "src/web_api/docs/embedded_files.hpp"', "", "namespace zederid_or::web_api {", "namespace {", ""]
    index = 0
    tables = []
    for function, files in groups:
        entries = []
        for name, path in files:
            with open(path, "rb") as f:
                data = f.read()
            parts.append(f"constexpr char file_{index}[] =\n    {literal(data)};")
            entries.append(f'    {{"{name}", std::string_view(file_{index}, {len(data)})}},')
            index += 1
        tables.append((function, entries))
    parts += ["", "}  // namespace", ""]
    for function, entries in tables:
        parts += [f"std::span<const EmbeddedFile> {function}() {{",
                  "  static constexpr EmbeddedFile files[] = {", *entries, "  };", "  return files;", "}", ""]
    parts.append("}  // namespace zederid_or::web_api")
    text = "\n".join(parts) + "\n"
    with open(output, "w") as f:
        f.write(text)


main(sys.argv[1:])
