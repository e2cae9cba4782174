"""Running a test file's own tests again inside fresh Linux namespaces (a
network without interfaces, a private mount table): the outer test starts
pytest on the same file under `unshare`, and the inner tests know by an
environment variable that they are inside."""
import os
import subprocess
import sys


def tool_env():
    """The environment for system tools: without a sanitizer preload."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def rerun_inside(namespace_command, marker, here, select):
    """Runs the tests of file `here` that pytest's `-k select` picks under `namespace_command`
    (an unshare command line that ends by running its arguments), with the
    environment variable `marker` set to "1", and asserts that they ran and
    passed. The sanitizer preload goes to the test's interpreter only."""
    preload = os.environ.get("LD_PRELOAD")
    inner = ["env", f"LD_PRELOAD={preload}"] if preload else []
    cmd = [*namespace_command, *inner, sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rs",
           "-k", select, str(here)]
    env = tool_env()
    env[marker] = "1"
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=600, cwd=here.parents[2])
    print(r.stdout, r.stderr)
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-2000:]
    assert " passed" in r.stdout and "skipped" not in r.stdout
