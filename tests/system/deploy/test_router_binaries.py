"""The daemons as a router image gets them: no libstdc++ at run time.

OpenWrt ships no libstdc++ by default, so neither daemon may need it, in the
native build nor in the 32-bit ARM cross build (make cross) that make test
also builds.
"""
import os
import re
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[3]
BUILD = Path(os.environ.get("BUILD_DIR", REPO / "build"))
CROSS = Path(os.environ.get("CROSS_BUILD_DIR", REPO / "build-armhf"))
# The daemons, and the local socket's client that integrators install beside them.
DAEMONS = ("lanclientd", "cloudagent", "cloudagent-cli")
TREES = {"native": BUILD, "armhf": CROSS}


def readelf(*args):
    return subprocess.run(["readelf", *args], check=True, capture_output=True, text=True).stdout


@pytest.fixture(params=[(tree, daemon) for tree in TREES for daemon in DAEMONS], ids=lambda p: "-".join(p))
def binary(request):
    tree, daemon = request.param
    path = TREES[tree] / "bin" / daemon
    if not path.exists():
        pytest.fail(f"{path} missing: {'make cross' if tree == 'armhf' else 'make build'}")
    return tree, path


def test_daemon_needs_no_cxx_runtime_library(binary):
    tree, path = binary
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", readelf("-dW", str(path)))
    assert needed, "not a dynamically linked program?"
    assert not [lib for lib in needed if lib.startswith("libstdc++")], needed
    # nor any symbol that only the C++ runtime defines
    undefined = [line.split()[-1] for line in readelf("--dyn-syms", "-W", str(path)).splitlines()
                 if " UND " in line]
    assert not [s for s in undefined if "GLIBCXX" in s or "CXXABI" in s], undefined
    machine = re.search(r"Machine:\s+(.*)", readelf("-hW", str(path))).group(1)
    assert ("ARM" in machine) == (tree == "armhf"), machine
