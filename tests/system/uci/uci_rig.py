"""The uci CLI under test, run with private config and save directories (-c/-t)."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[3]
BUILD = Path(os.environ.get("BUILD_DIR", REPO / "build"))

PROFILE = """config global main
\toption enabled 1

config wireless
\tlist mac '00:11:22:33:44:55'
\tlist mac '66:77:88:99:aa:bb'

config wireless guest
\toption ssid 'Guest net'
"""


def uci_tool():
    if os.environ.get("UCI"):
        return os.environ["UCI"]
    env = {}
    tools = BUILD / "platform-tools.env"
    if not tools.exists():
        pytest.fail(f"{tools} missing: build the tree first (make build)")
    for line in tools.read_text().splitlines():
        key, _, value = line.partition("=")
        env[key] = value
    if env.get("PLATFORM") == "host" and env.get("PLATFORM_TOOL_DIR"):
        # a host build makes the tool: missing is a failure, not a skip
        built = Path(env["PLATFORM_TOOL_DIR"]) / "uci"
        if not built.exists():
            pytest.fail(f"{built} not built")
        return str(built)
    found = shutil.which("uci")
    if not found:
        pytest.skip("no uci tool: a build against installed libraries needs the router's uci on PATH")
    return found


class Uci:
    def __init__(self, root):
        self.confdir = root / "config"
        self.savedir = root / "save"
        self.confdir.mkdir()
        self.tool = uci_tool()

    def __call__(self, *args, opts=(), stdin=None):
        # argv[0] is "uci", so messages read "uci: ..." as on a router
        proc = subprocess.run(["uci", "-c", str(self.confdir), "-t", str(self.savedir), *opts, *args],
                              executable=self.tool, capture_output=True, text=True, timeout=20,
                              input=stdin if stdin is not None else "")
        return proc.returncode, proc.stdout, proc.stderr

    def config(self, name, text=None):
        path = self.confdir / name
        if text is not None:
            path.write_text(text)
        return path.read_text()

    def delta(self, name):
        path = self.savedir / name
        return path.read_text() if path.exists() else None
