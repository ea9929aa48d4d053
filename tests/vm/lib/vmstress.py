"""Stress helpers for the VM suites: the number of rounds, kernel slab usage
before and after a stress loop, and worker processes that hammer the system
side by side until they are told to stop.

    import vmstress

    before = vmstress.slab_snapshot()
    with vmstress.Workers() as w:
        w.loop(READ_PROC, ignore=("OSError",), count=3)    # several processes
        w.running()
        for _ in range(vmstress.rounds(20)):
            ...                                             # load, unload, ...
    w.check()                      # no worker met an unexpected error
    ...                            # functional check of normal traffic
    vmstress.assert_slab_settles(before)

Short loops run in every `make test`; `make test-stress` runs the same suites
with VM_STRESS_SCALE (default 1) times as many rounds.

Nothing here touches the system at import time (the host imports the suites
to collect their cases)."""
import ctypes
import json
import os
import re
import socket
import struct
import subprocess
import sys
import time
import uuid
from pathlib import Path

import vmkmod


def scale():
    """VM_STRESS_SCALE as a whole number of at least 1."""
    own = getattr(vmkmod, "stress_scale", None)
    if own:
        return max(1, int(own()))
    try:
        return max(1, int(os.environ.get("VM_STRESS_SCALE", "1")))
    except ValueError:
        return 1


def rounds(n):
    """n rounds scaled for this run."""
    return n * scale()


def _scratch():
    return Path(os.environ.get("VM_SCRATCH", "/tmp"))


# ---- slab usage ----

def flush_conntrack():
    """Empties the connection-tracking table (ctnetlink flush), when the
    tracker is loaded: entries of finished flows live on for minutes and
    would be counted as growth; an entry kept by a leaked reference stays."""
    if not Path("/proc/sys/net/netfilter/nf_conntrack_max").exists():
        return
    subprocess.run(["modprobe", "nf_conntrack_netlink"], capture_output=True)
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 12)  # NETLINK_NETFILTER
    try:
        # IPCTNL_MSG_CT_DELETE without a tuple flushes; nfgenmsg AF_UNSPEC, version 0
        body = struct.pack("BBH", 0, 0, 0)
        hdr = struct.pack("=IHHII", 16 + len(body), (1 << 8) | 2, 0x1 | 0x4, 1, 0)
        s.settimeout(5)
        s.send(hdr + body)
        s.recv(4096)
    finally:
        s.close()


def slab_snapshot():
    """{cache: (objects in use, object size)} with every cache's per-CPU
    slabs flushed first, so that the counts are objects really in use."""
    flush_conntrack()
    for d in Path("/sys/kernel/slab").iterdir():
        if d.is_symlink():          # an alias of a merged cache
            continue
        try:
            (d / "shrink").write_text("1")
        except OSError:
            pass
    out = {}
    with open("/proc/slabinfo") as f:
        for line in f.read().splitlines()[2:]:
            fields = line.split()
            out[fields[0]] = (int(fields[1]), int(fields[3]))
    return out


# Objects that outlive every connection for a fixed time by design: closed
# TCP connections stay in TIME_WAIT for a minute.
_TIMED_CACHES = re.compile(r"^(tw_sock_TCP|request_sock_TCP)")


def slab_growth(before, after):
    """[(bytes, cache, objects)] of the caches that grew, largest first."""
    grown = []
    for name, (objs, size) in after.items():
        if _TIMED_CACHES.match(name):
            continue
        delta = objs - before.get(name, (0, size))[0]
        if delta > 0:
            grown.append((delta * size, name, delta))
    return sorted(grown, reverse=True)


# An idle guest's caches move by some tens of KiB between two snapshots
# (process start-up, /proc inodes, 9p); a leak of one object per round of a
# stress loop is well above these marks.
SLAB_CACHE_LIMIT = 64 * 1024
SLAB_TOTAL_LIMIT = 256 * 1024


def assert_slab_settles(before, what="", wait=10.0):
    """Fails unless slab usage comes back to `before` within the limits;
    objects freed after an RCU grace period get `wait` seconds to go."""
    deadline = time.monotonic() + wait
    while True:
        grown = slab_growth(before, slab_snapshot())
        total = sum(g[0] for g in grown)
        worst = grown[0][0] if grown else 0
        if total <= SLAB_TOTAL_LIMIT and worst <= SLAB_CACHE_LIMIT:
            return grown
        if time.monotonic() > deadline:
            raise AssertionError(f"slab usage grew by {total} bytes after {what or 'the stress'}; "
                                 f"largest: {grown[:8]}")
        time.sleep(0.5)


# ---- workers ----

_WORKER = r"""
import builtins, json, os, sys, time, traceback
stop, limit, ready = sys.argv[1], int(sys.argv[4]), sys.argv[5]
ignore = tuple(getattr(builtins, name) for name in sys.argv[2].split(",") if name)
n = 0
errors = []
state = {}
codes = [compile(c, "<worker>", "exec") for c in json.loads(sys.argv[3])]
while not os.path.exists(stop) and (limit < 0 or n < limit):
    try:
        # round n runs piece n % len(codes), with i counting its own rounds
        exec(codes[n % len(codes)], {"i": n // len(codes), "state": state,
                                     "__name__": "__worker__"})
    except Exception as e:
        if not isinstance(e, ignore) and len(errors) < 5:
            errors.append(traceback.format_exc(limit=3))
    n += 1
    if n == 1:
        open(ready, "w").close()
print(json.dumps({"rounds": n, "errors": errors}))
"""


class Workers:
    """Processes running a piece of Python over and over (the round number
    is `i`, a dict `state` lasts between rounds) until the block ends.
    Exceptions of the built-in classes named in `ignore` (and their
    subclasses) are expected, such as OSError for a /proc file that is gone
    while its module is unloaded; any other is reported by check()."""

    def __init__(self):
        tag = uuid.uuid4().hex
        self.stop = _scratch() / f"stop-{tag}"
        self.ready = _scratch() / f"ready-{tag}"
        self.ready.mkdir()
        self.procs = []
        self.results = []

    def loop(self, code, ns=None, ignore=(), count=1, limit=None):
        """count processes running code (or, for a list, its pieces in
        turn); with limit, each stops by itself after that many rounds (wait
        for them with join())."""
        pieces = [code] if isinstance(code, str) else list(code)
        for _ in range(count):
            ready = self.ready / str(len(self.procs))
            cmd = [sys.executable, "-c", _WORKER, str(self.stop), ",".join(ignore),
                   json.dumps(pieces), str(-1 if limit is None else limit), str(ready)]
            if ns:
                cmd = ["ip", "netns", "exec", ns] + cmd
            p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.procs.append(("\n".join(pieces), p, limit))

    def running(self, timeout=120):
        """Waits until every worker has run its first round (or ended), so
        that what follows really runs beside them."""
        deadline = time.monotonic() + timeout
        for i, (_, p, _) in enumerate(self.procs):
            while not (self.ready / str(i)).exists() and p.poll() is None:
                if time.monotonic() > deadline:
                    raise AssertionError("workers did not start")
                time.sleep(0.05)

    def join(self, timeout=600):
        """Waits for the workers started with a limit to end by themselves."""
        deadline = time.monotonic() + timeout
        for _, p, limit in self.procs:
            if limit is not None:
                p.wait(timeout=max(1.0, deadline - time.monotonic()))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop.touch()
        for code, p, _ in self.procs:
            try:
                out, err = p.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                out, err = p.communicate()
            try:
                res = json.loads(out.strip().splitlines()[-1])
            except (ValueError, IndexError):
                res = {"rounds": 0, "errors": [f"worker died ({p.returncode}): {err[-2000:]}"]}
            res["code"] = code
            self.results.append(res)
        self.stop.unlink(missing_ok=True)
        for f in self.ready.iterdir():
            f.unlink()
        self.ready.rmdir()
        return False

    def check(self):
        """Every worker ran and met no unexpected error; the rounds each ran."""
        bad = [r for r in self.results if r["errors"] or not r["rounds"]]
        assert not bad, "workers failed:\n" + "\n".join(
            f"{r['code'].strip()[:200]!r}: {r['rounds']} rounds\n" + "".join(r["errors"])
            for r in bad)
        return [r["rounds"] for r in self.results]


# ---- modules, by system call (no insmod process per step) ----

_libc = ctypes.CDLL(None, use_errno=True)
_SYS_FINIT_MODULE, _SYS_DELETE_MODULE, _O_NONBLOCK = 313, 176, 0o4000  # x86-64


def load_module(path, params=""):
    """finit_module of a .ko file: 0 or -errno."""
    fd = os.open(path, os.O_RDONLY)
    try:
        r = _libc.syscall(_SYS_FINIT_MODULE, fd, params.encode(), 0)
        return 0 if r == 0 else -ctypes.get_errno()
    finally:
        os.close(fd)


def unload_module(name):
    """delete_module: 0 or -errno."""
    r = _libc.syscall(_SYS_DELETE_MODULE, name.encode(), _O_NONBLOCK)
    return 0 if r == 0 else -ctypes.get_errno()


# ---- kernel log ----

_KERNEL_ADDRESS = re.compile(r"\bffff[0-9a-f]{12}\b")


def raw_pointers(lines):
    """Log lines that print a kernel address unhashed (64-bit kernel space)."""
    return [line for line in lines if _KERNEL_ADDRESS.search(line)]
