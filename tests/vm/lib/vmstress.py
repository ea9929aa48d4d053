"""Helpers of the VM suites' stress cases: a packet flood in the background,
storms from several processes, worker processes that hammer the system side
by side until told to stop, the kernel's slab memory before and after, and
module loading by system call (import with `import vmstress`).

Two slab comparisons: SlabWatch follows the total unreclaimable slab memory
(for loops whose own noise is large, such as floods); slab_snapshot() and
assert_slab_settles() compare cache by cache with every cache's per-CPU slabs
flushed, so that a leak of one object per round of a short loop shows and
the cache that grew is named.

Loop lengths come from vmkmod.rounds(): short in make test, longer under
make test-stress.

Nothing here touches the system at import time (the host imports the suites
to collect their cases)."""
import ctypes
import gzip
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


def slab_kib():
    """Unreclaimable slab memory (KiB) once reclaimable caches are dropped."""
    Path("/proc/sys/vm/drop_caches").write_text("2\n")
    meminfo = Path("/proc/meminfo").read_text()
    return int(re.search(r"^SUnreclaim:\s+(\d+) kB", meminfo, re.M).group(1))


def kasan_quarantine_kib():
    """What KASAN's quarantine may hold on a debug kernel (freed objects it
    keeps allocated for a while: a 32nd of the memory), else 0."""
    try:
        config = gzip.decompress(Path("/proc/config.gz").read_bytes()).decode()
    except OSError:
        return 0        # Debian's kernel has no /proc/config.gz and no KASAN
    if "\nCONFIG_KASAN=y\n" not in config:
        return 0
    total = int(re.search(r"^MemTotal:\s+(\d+) kB", Path("/proc/meminfo").read_text(), re.M).group(1))
    return total // 32


class SlabWatch:
    """Slab memory at the start of a stress case, compared at its end.

    A loop that leaks a little per round shows up over the rounds; the
    allowance covers the noise of the test's own sockets and namespaces, and
    on a KASAN kernel what its quarantine may hold besides."""

    def __init__(self):
        self.before = slab_kib()

    def growth_kib(self):
        return slab_kib() - self.before

    def check(self, allowed_kib=2048):
        allowed_kib += kasan_quarantine_kib()
        # a freed object may sit in a per-CPU cache for a moment
        for _ in range(10):
            grown = self.growth_kib()
            if grown <= allowed_kib:
                # the figure stays in the run's kernel log
                with open("/dev/kmsg", "w") as f:
                    f.write(f"vmstress: unreclaimable slab {grown:+d} KiB over the loop\n")
                return grown
            time.sleep(0.3)
        raise AssertionError(f"unreclaimable slab grew by {grown} KiB over the stress loop "
                             f"(allowed {allowed_kib} KiB)")


class Flood:
    """A pktgen flood from a namespace's interface (one sender thread on the
    first CPU) until stop(); UDP to dst through the router."""

    def __init__(self, ns, dev, dst, dst_mac, src, sport=40000, dport=9, size=60, delay_ns=0):
        self.ns = ns
        subprocess.run(["modprobe", "pktgen"], check=True)
        cmds = [("kpktgend_0", "rem_device_all"), ("kpktgend_0", f"add_device {dev}"),
                (dev, "count 0"), (dev, f"pkt_size {size}"), (dev, f"delay {delay_ns}"),
                (dev, f"dst {dst}"), (dev, f"src_min {src}"), (dev, f"src_max {src}"),
                (dev, f"dst_mac {dst_mac}"), (dev, f"udp_src_min {sport}"),
                (dev, f"udp_src_max {sport}"), (dev, f"udp_dst_min {dport}"),
                (dev, f"udp_dst_max {dport}")]
        script = "; ".join(f"echo '{c}' > /proc/net/pktgen/{f}" for f, c in cmds)
        subprocess.run(["ip", "netns", "exec", ns, "sh", "-c", script], check=True)
        # pgctrl's start returns only when the run stops
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns, "sh", "-c",
                                      "echo start > /proc/net/pktgen/pgctrl"])
        self.dev = dev

    def sent(self):
        text = subprocess.run(["ip", "netns", "exec", self.ns, "cat", f"/proc/net/pktgen/{self.dev}"],
                              capture_output=True, text=True).stdout
        m = re.search(r"pkts-sofar: (\d+)", text)
        return int(m.group(1)) if m else 0

    def stop(self):
        subprocess.run(["ip", "netns", "exec", self.ns, "sh", "-c",
                        "echo stop > /proc/net/pktgen/pgctrl"], check=False)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Storm:
    """`count` processes running `python3 script *args` at once (each gets its
    index as the last argument); wait() returns their outputs and raises when
    one failed."""

    def __init__(self, script, count, *args):
        env = dict(os.environ)
        self.procs = [subprocess.Popen([sys.executable, str(script), *map(str, args), str(i)],
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                       text=True)
                      for i in range(count)]

    def wait(self, timeout=600):
        outs = []
        for p in self.procs:
            out, _ = p.communicate(timeout=timeout)
            if p.returncode != 0:
                raise AssertionError(f"storm process failed ({p.returncode}):\n{out}")
            outs.append(out)
        return outs

    def kill(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()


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
    Path("/proc/sys/vm/drop_caches").write_text("2\n")   # dentries and inodes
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


# Caches that grow for reasons of their own: closed TCP connections stay in
# TIME_WAIT for a minute; the debug kernel's object tracker keeps a reserve
# pool that it refills in batches.
_TIMED_CACHES = re.compile(r"^(tw_sock_TCP|request_sock_TCP|debug_objects_cache$)")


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
        scratch = Path(os.environ.get("VM_SCRATCH", "/tmp"))
        self.stop = scratch / f"stop-{tag}"
        self.ready = scratch / f"ready-{tag}"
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


def unload_module(name, wait=0.0):
    """delete_module: 0 or -errno. With wait, a module in use for a moment
    (a socket option or netlink call in progress holds it) is tried again
    for up to that many seconds."""
    deadline = time.monotonic() + wait
    while True:
        r = _libc.syscall(_SYS_DELETE_MODULE, name.encode(), _O_NONBLOCK)
        err = 0 if r == 0 else -ctypes.get_errno()
        if err != -11 or time.monotonic() >= deadline:    # EAGAIN: in use
            return err
        time.sleep(0.01)


# ---- kernel log ----

_KERNEL_ADDRESS = re.compile(r"\bffff[0-9a-f]{12}\b")


def raw_pointers(lines):
    """Log lines that print a kernel address unhashed (64-bit kernel space)."""
    return [line for line in lines if _KERNEL_ADDRESS.search(line)]
