"""Puts the built extension modules and the test support on sys.path."""
import os
import pathlib
import sys

_ROOT = pathlib.Path(__file__).resolve().parents[2]
_MODULES = os.environ.get("VUMI_PYTHON_DIR", str(_ROOT / "build" / "python"))
for p in (_MODULES, str(_ROOT / "tests" / "support")):
    if p not in sys.path:
        sys.path.insert(0, p)
