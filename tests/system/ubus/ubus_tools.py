"""Finding the bus tools of the build, and reading a spawned process's lines."""
import os
import select
import shutil
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[3]
BUILD = Path(os.environ.get("BUILD_DIR", REPO / "build"))


def _platform_env():
    env = {}
    f = BUILD / "platform-tools.env"
    if f.exists():
        for line in f.read_text().splitlines():
            if "=" in line:
                k, v = line.split("=", 1)
                env[k] = v
    return env


def tool(name):
    """ubusd/ubus: env override, then build/bin in a host build, then PATH.

    A host build makes both tools, so there a missing one is a failure; only a
    build against installed libraries may lack them (Debian ships no ubus)."""
    override = os.environ.get(name.upper())
    if override:
        return override
    env = _platform_env()
    if not env:
        pytest.fail(f"{BUILD / 'platform-tools.env'} missing: build the tree first (make build)")
    tool_dir = env.get("PLATFORM_TOOL_DIR", "")
    if tool_dir:
        if not (Path(tool_dir) / name).exists():
            pytest.fail(f"{name} not built in {tool_dir}")
        return str(Path(tool_dir) / name)
    found = shutil.which(name)
    if not found:
        pytest.skip(f"{name} not found: a build against installed libraries needs the router's {name} on PATH")
    return found


def readable(p, seconds):
    return bool(select.select([p.stdout.fileno()], [], [], seconds)[0])


def read_line(p, seconds=5):
    """The next line of a process spawned with Bus.spawn, or a failure naming what came."""
    deadline = time.monotonic() + seconds
    buf = b""
    fd = p.stdout.fileno()
    while not buf.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not readable(p, left):
            raise AssertionError(f"no line within {seconds} s, got {buf!r}")
        ch = os.read(fd, 1)
        if not ch:
            raise AssertionError(f"output ended, got {buf!r}; stderr {p.stderr.read()!r}")
        buf += ch
    return buf.decode()
