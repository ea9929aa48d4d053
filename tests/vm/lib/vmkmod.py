"""Helpers for suites running inside the VM: load and unload modules, read the
kernel log from a point on. Import with `import vmkmod` (tests/vm/lib is on
PYTHONPATH in the VM and for the host's collect-only pass)."""
import os
import subprocess
import uuid
from pathlib import Path


def build_dir():
    return Path(os.environ.get("BUILD_DIR", "build"))


def stress_scale():
    """How many times its short round count a stress loop runs: 1 in make test,
    more under make test-stress (VM_STRESS_SCALE, forwarded by the rig)."""
    text = os.environ.get("VM_STRESS_SCALE", "").strip() or "1"
    return max(1, int(text)) if text.isdigit() else 1


def rounds(short):
    """The round count of a stress loop whose make-test length is `short`."""
    return short * stress_scale()


def kmod_dir():
    """Where the modules built for the booted kernel are: BUILD_DIR, or its
    vm-debug/ on the debug kernel (VM_KMOD_DIR, set by the rig)."""
    return Path(os.environ.get("VM_KMOD_DIR") or build_dir())


def module_path(name):
    """A module built from modules/ (<kmod_dir>/modules/<name>.ko)."""
    return kmod_dir() / "modules" / f"{name}.ko"


def testmod_path(name):
    """A rig test module built from tests/vm/testmods/ (<kmod_dir>/testmods/<name>.ko)."""
    return kmod_dir() / "testmods" / f"{name}.ko"


def run(*cmd):
    return subprocess.run([str(c) for c in cmd], capture_output=True, text=True, check=False)


def insmod(path, *params):
    return run("insmod", path, *params)


def rmmod(name):
    return run("rmmod", name)


def loaded(name):
    return Path("/sys/module", name, "initstate").exists()


def kallsyms(module):
    """{symbol: type letter} of one module's symbols in /proc/kallsyms."""
    syms = {}
    tag = f"[{module}]"
    with open("/proc/kallsyms") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 4 and parts[3] == tag:
                syms[parts[2]] = parts[1]
    return syms


class KernelLog:
    """Kernel log lines written after this point (a unique marker in /dev/kmsg)."""

    def __init__(self):
        self.mark = f"vmkmod mark {uuid.uuid4().hex}"
        with open("/dev/kmsg", "w") as f:
            f.write(self.mark + "\n")

    def lines(self):
        out = run("dmesg").stdout.splitlines()
        for i, line in enumerate(out):
            if self.mark in line:
                return [l.split("] ", 1)[-1] for l in out[i + 1:]]
        raise AssertionError("kernel log marker lost (log buffer overrun?)")

    def text(self):
        return "\n".join(self.lines())
