"""Kernel-module test rig: runs a suite inside Debian's kernel under qemu.

The VM boots the kernel whose headers the modules are built against (the version
linux-headers-amd64 points at), fetched with apt-get download into the build tree.
Its userspace is the host's own root, mounted read-only over virtio-9p, so every
host tool runs inside unchanged. A tiny busybox initramfs loads the virtio/9p
drivers and switches into it; tests/vm/guest/stage2.sh then loads the suite's
modules, runs its pytest files and writes the results into a per-run directory
that the host shares read-write with the VM.

Used by tests/vm/conftest.py (one VM boot per suite, every inner case reported as
a host case), by tests/vm/run-suite.sh and by the rig's self-tests.
"""
import fcntl
import hashlib
import json
import lzma
import os
import re
import shutil
import struct
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

VM_DIR = Path(__file__).resolve().parent.parent
TOP = VM_DIR.parent.parent
GUEST_DIR = VM_DIR / "guest"
# VM_SUITES_DIR lets the rig's self-tests point the host side at their own suites.
SUITES_DIR = Path(os.environ.get("VM_SUITES_DIR") or VM_DIR / "suites").resolve()
PYTHON = "/usr/bin/python3"

# Drivers the initramfs loads (with what they need) to reach the host's root.
INITRAMFS_MODULES = ["virtio_pci", "9pnet_virtio", "9p", "overlay"]
DEFAULT_TIMEOUT = 480       # seconds for boot plus suite; a suite may set its own
# Out-of-tree (O) and unsigned (E) modules are expected; every other taint bit is a fault.
TAINT_FLAGS = "PFSRMBUDAWCIOELKXT"
TAINT_EXPECTED = (1 << TAINT_FLAGS.index("O")) | (1 << TAINT_FLAGS.index("E"))
KERNEL_FAULT = re.compile(
    r"\b(WARNING:|BUG:|kernel BUG|Oops|general protection fault|Kernel panic|UBSAN:|KASAN:"
    r"|KFENCE:|INFO: task \S+ blocked for more than|detected stalls? on CPU|self-detected stall)")
SUITE_START_MARK = "vmrig: suite start"
# Stress loops in the suites run vmkmod.stress_scale() times their short round
# count; make test-stress raises it (the suite's timeout grows with it).
STRESS_SCALE_VAR = "VM_STRESS_SCALE"
# VM_KERNEL=debug boots the debug kernel of make vm-debug-kernel (KASAN,
# lockdep, DEBUG_ATOMIC_SLEEP, PROVE_RCU) with the modules built against it
# in BUILD_DIR/vm-debug; it runs several times slower, so timeouts stretch.
KERNEL_VAR = "VM_KERNEL"
DEBUG_TIMEOUT_FACTOR = 4


class RigError(Exception):
    """The rig could not be prepared or a suite is malformed."""


def build_dir():
    return Path(os.environ.get("BUILD_DIR") or TOP / "build").resolve()


def stress_scale():
    """The host's VM_STRESS_SCALE (default 1), checked before it reaches a VM."""
    text = os.environ.get(STRESS_SCALE_VAR, "").strip() or "1"
    if not text.isdigit() or int(text) < 1:
        raise RigError(f"{STRESS_SCALE_VAR}={text!r}: want a whole number of 1 or more")
    return int(text)


def debug_kernel():
    """True when VM_KERNEL asks for the debug kernel (RigError for other values)."""
    kind = os.environ.get(KERNEL_VAR, "").strip() or "debian"
    if kind not in ("debian", "debug"):
        raise RigError(f"{KERNEL_VAR}={kind!r}: want debian or debug")
    return kind == "debug"


def kmod_dir(build):
    """Where the suites' own modules are: BUILD_DIR, or BUILD_DIR/vm-debug for
    the debug kernel (make test-vm-debug builds them there)."""
    return Path(build) / "vm-debug" if debug_kernel() else Path(build)


def _run(cmd, **kw):
    return subprocess.run(cmd, check=False, capture_output=True, text=True, **kw)


def guest_clock():
    """The wall clock the guest starts its suite at, from the host's VM_CLOCK (any
    date that `date -d` reads, e.g. "2038-01-19 03:14:00 UTC"; scripts/date-sweep.sh
    sets it), as seconds since the epoch; "" keeps the guest's own clock."""
    text = os.environ.get("VM_CLOCK", "").strip()
    if not text:
        return ""
    r = _run(["date", "-u", "-d", text, "+%s"])
    seconds = r.stdout.strip()
    if r.returncode != 0 or not seconds.isdigit():
        raise RigError(f"VM_CLOCK={text!r}: not a date after 1970 ({r.stderr.strip()})")
    return seconds


class _Lock:
    """An exclusive lock file, so parallel test workers prepare the VM once."""

    def __init__(self, path):
        path.parent.mkdir(parents=True, exist_ok=True)
        self.f = open(path, "w")

    def __enter__(self):
        fcntl.flock(self.f, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        fcntl.flock(self.f, fcntl.LOCK_UN)
        self.f.close()


@dataclass
class Kernel:
    version: str            # e.g. 6.1.0-59-amd64
    package_version: str    # e.g. 6.1.195-1
    root: Path              # the image package unpacked
    vmlinux: Path
    initramfs: Path

    @property
    def moddir(self):
        return self.root / "lib" / "modules" / self.version


def kernel_version():
    """The ABI version and package version of Debian's headers (linux-headers-amd64)."""
    dep = _run(["dpkg-query", "-Wf", "${Depends}", "linux-headers-amd64"]).stdout
    m = re.match(r"linux-headers-(\S+?)(?:\s|,|$)", dep)
    if not m:
        raise RigError("linux-headers-amd64 is not installed (run make deps)")
    abi = m.group(1)
    pkgver = _run(["dpkg-query", "-Wf", "${Version}", f"linux-headers-{abi}"]).stdout.strip()
    if not pkgver:
        raise RigError(f"linux-headers-{abi} is not installed (run make deps)")
    return abi, pkgver


def extract_vmlinux(vmlinuz, dest):
    """Finds the XZ stream inside a bzImage and writes the ELF kernel it holds.

    qemu boots an uncompressed ELF kernel through its PVH entry, which skips the
    in-guest decompression (several seconds under TCG)."""
    data = Path(vmlinuz).read_bytes()
    start = 0
    while True:
        at = data.find(b"\xfd7zXZ\x00", start)
        if at < 0:
            raise RigError(f"{vmlinuz}: no XZ-compressed ELF kernel inside")
        try:
            out = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[at:])
        except lzma.LZMAError:
            out = b""
        if out.startswith(b"\x7fELF"):
            tmp = Path(str(dest) + ".tmp")
            tmp.write_bytes(out)
            tmp.rename(dest)
            return
        start = at + 1


def _fetch_kernel(abi, pkgver, kdir):
    dl = kdir / "download"
    shutil.rmtree(kdir, ignore_errors=True)
    dl.mkdir(parents=True)
    pkg_spec = f"linux-image-{abi}={pkgver}"
    r = _run(["apt-get", "download", pkg_spec], cwd=dl)
    if r.returncode != 0:
        # Package lists may be missing on a fresh machine; refresh once.
        _run(["apt-get", "update", "-qq"])
        r = _run(["apt-get", "download", pkg_spec], cwd=dl)
    debs = list(dl.glob("*.deb"))
    if r.returncode != 0 or not debs:
        raise RigError(f"apt-get download {pkg_spec} failed: {r.stderr.strip()}")
    r = _run(["dpkg-deb", "-x", str(debs[0]), str(kdir / "root")])
    if r.returncode != 0:
        raise RigError(f"dpkg-deb -x {debs[0]} failed: {r.stderr.strip()}")
    r = _run(["depmod", "-b", str(kdir / "root"), abi])
    if r.returncode != 0:
        raise RigError(f"depmod failed: {r.stderr.strip()}")
    extract_vmlinux(kdir / "root" / "boot" / f"vmlinuz-{abi}", kdir / "vmlinux")
    for deb in debs:
        deb.unlink()
    (kdir / "stamp").write_text(pkgver + "\n")


def _module_key(path):
    return Path(path).name.split(".ko")[0].replace("-", "_")


def module_load_order(moddir, names):
    """Paths of the modules `names` and everything they need, dependencies
    first; a name built into the kernel needs no file."""
    deps = {}
    for line in (moddir / "modules.dep").read_text().splitlines():
        path, _, rest = line.partition(":")
        deps[path] = rest.split()
    by_name = {_module_key(p): p for p in deps}
    builtin_file = moddir / "modules.builtin"
    builtin = {_module_key(l) for l in builtin_file.read_text().split()} \
        if builtin_file.exists() else set()
    names = [n for n in names if n.replace("-", "_") not in builtin]
    order = []

    def add(path):
        for d in deps[path]:
            add(d)
        if path not in order:
            order.append(path)
    for n in names:
        key = n.replace("-", "_")
        if key not in by_name:
            raise RigError(f"module {n} is not in the kernel's module tree")
        add(by_name[key])
    return [moddir / p for p in order]


def _cpio_newc(entries):
    """An initramfs archive. entries: (name, mode, data or None, rdev (major, minor))."""
    out = bytearray()

    def pad():
        out.extend(b"\0" * (-len(out) % 4))
    for ino, (name, mode, data, rdev) in enumerate(entries + [("TRAILER!!!", 0, b"", (0, 0))], 1):
        data = data or b""
        nameb = name.encode() + b"\0"
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(nameb), 0]
        out.extend(b"070701" + b"".join(b"%08X" % f for f in fields))
        out.extend(nameb)
        pad()
        out.extend(data)
        pad()
    return bytes(out)


def _build_initramfs(kernel_root, abi, dest):
    busybox = Path("/bin/busybox")
    if not busybox.exists():
        raise RigError("/bin/busybox missing (package busybox-static; run make deps)")
    mods = module_load_order(kernel_root / "lib" / "modules" / abi, INITRAMFS_MODULES)
    d, x = 0o040755, 0o100755
    entries = [(n, d, None, (0, 0)) for n in ("bin", "dev", "proc", "sys", "newroot", "mods")]
    # Debian's busybox may be the dynamic build (package busybox rather than
    # busybox-static): bring its loader and libraries along.
    libs = re.findall(r"(?:=> )?(/\S+) \(0x", _run(["ldd", str(busybox)]).stdout)
    dirs = sorted({p for lib in libs for p in Path(lib[1:]).parents if str(p) != "."},
                  key=lambda p: len(p.parts))
    entries += [(str(p), d, None, (0, 0)) for p in dirs]
    entries += [(lib[1:], x, Path(lib).read_bytes(), (0, 0)) for lib in libs]
    entries.append(("dev/console", 0o020600, None, (5, 1)))
    entries.append(("bin/busybox", x, busybox.read_bytes(), (0, 0)))
    entries.append(("init", x, (GUEST_DIR / "init").read_bytes(), (0, 0)))
    names = []
    for m in mods:
        names.append(m.name)
        entries.append((f"mods/{m.name}", 0o100644, m.read_bytes(), (0, 0)))
    entries.append(("mods/order", 0o100644, ("\n".join(names) + "\n").encode(), (0, 0)))
    tmp = Path(str(dest) + ".tmp")
    tmp.write_bytes(_cpio_newc(entries))
    tmp.rename(dest)


def _prepare_debug(build):
    r = _run([str(TOP / "scripts" / "vm-debug-kernel.sh"), "--dir"])
    kdir = Path(r.stdout.strip())
    if r.returncode != 0 or not (kdir / "stamp").exists():
        raise RigError(f"the debug kernel is not built (expected in {kdir}): run make vm-debug-kernel")
    release = (kdir / "release").read_text().strip()
    initramfs = build / "vm" / "initramfs-debug.cpio"
    with _Lock(build / "vm" / ".prepare.lock"):
        key = hashlib.sha1((GUEST_DIR / "init").read_bytes() + (kdir / "stamp").read_bytes()
                           + Path("/bin/busybox").read_bytes()).hexdigest()
        key_file = build / "vm" / "initramfs-debug.key"
        if not initramfs.exists() or not key_file.exists() or key_file.read_text() != key:
            _build_initramfs(kdir / "root", release, initramfs)
            key_file.write_text(key)
    return Kernel(release, "debug", kdir / "root", kdir / "bzImage", initramfs)


def prepare(build=None):
    """Fetches the kernel and builds the initramfs when missing; returns the Kernel."""
    build = Path(build or build_dir())
    if not shutil.which("qemu-system-x86_64"):
        raise RigError("qemu-system-x86_64 missing (package qemu-system-x86; run make deps)")
    if debug_kernel():
        (build / "vm").mkdir(parents=True, exist_ok=True)
        return _prepare_debug(build)
    abi, pkgver = kernel_version()
    kdir = build / "vm" / f"kernel-{abi}"
    initramfs = build / "vm" / "initramfs.cpio"
    with _Lock(build / "vm" / ".prepare.lock"):
        stamp = kdir / "stamp"
        if not stamp.exists() or stamp.read_text().strip() != pkgver:
            _fetch_kernel(abi, pkgver, kdir)
        key = hashlib.sha1((GUEST_DIR / "init").read_bytes() + abi.encode()
                           + Path("/bin/busybox").read_bytes()).hexdigest()
        key_file = build / "vm" / "initramfs.key"
        if not initramfs.exists() or not key_file.exists() or key_file.read_text() != key:
            _build_initramfs(kdir / "root", abi, initramfs)
            key_file.write_text(key)
    return Kernel(abi, pkgver, kdir / "root", kdir / "vmlinux", initramfs)


# ---------------------------------------------------------------- suites

@dataclass
class ModuleLine:
    name: str
    params: list


def parse_modules(suite_dir):
    """The suite's `modules` file: one module a line, name then parameters."""
    path = Path(suite_dir) / "modules"
    if not path.exists():
        raise RigError(f"{path}: missing (list the modules to load, one a line; may be empty)")
    lines = []
    for n, raw in enumerate(path.read_text().splitlines(), 1):
        words = raw.split("#", 1)[0].split()
        if not words:
            continue
        if not re.fullmatch(r"[A-Za-z0-9_-]+", words[0]):
            raise RigError(f"{path}:{n}: bad module name {words[0]!r}")
        for p in words[1:]:
            if not re.fullmatch(r"[A-Za-z0-9_.-]+=[^'\"\\\s]*", p):
                raise RigError(f"{path}:{n}: bad module parameter {p!r} (want name=value)")
        lines.append(ModuleLine(words[0], words[1:]))
    return lines


def check_modules_available(lines, build, kernel):
    """Every listed module is a built .ko or part of the booted kernel."""
    intree = {_module_key(l.split(":")[0])
              for l in (kernel.moddir / "modules.dep").read_text().splitlines()}
    builtin = kernel.moddir / "modules.builtin"
    if builtin.exists():
        intree |= {_module_key(l) for l in builtin.read_text().split()}
    kmods = kmod_dir(build)
    missing = [m.name for m in lines
               if not any((kmods / d / f"{m.name}.ko").exists() for d in ("modules", "testmods"))
               and m.name.replace("-", "_") not in intree]
    if missing:
        raise RigError("modules neither built in %s nor in the kernel: %s"
                       % (kmods / "modules", " ".join(missing)))


def suite_timeout(suite_dir):
    f = Path(suite_dir) / "timeout"
    if f.exists():
        try:
            return int(f.read_text().split()[0])
        except (ValueError, IndexError):
            raise RigError(f"{f}: want a number of seconds")
    return DEFAULT_TIMEOUT


def allowed_taint(suite_dir):
    """TAINT_EXPECTED plus the flags a suite's `allowed-taint` file names (letters)."""
    mask = TAINT_EXPECTED
    f = Path(suite_dir) / "allowed-taint"
    if f.exists():
        words = [w for line in f.read_text().splitlines() for w in line.split("#", 1)[0].split()]
        for ch in words:
            for c in ch:
                if c not in TAINT_FLAGS:
                    raise RigError(f"{f}: unknown taint flag {c!r}")
                mask |= 1 << TAINT_FLAGS.index(c)
    return mask


def _suite_env(extra=None):
    env = {
        "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "PYTHONPATH": f"{VM_DIR / 'lib'}:{GUEST_DIR}",
        "PYTHONDONTWRITEBYTECODE": "1",
        "LANG": "C.UTF-8",
    }
    env.update(extra or {})
    return env


def inner_pytest_args(suite_dir):
    s = str(suite_dir)
    return [PYTHON, "-m", "pytest", "-p", "no:cacheprovider", "-p", "vmreport",
            f"--rootdir={s}", f"--confcutdir={s}", s]


def _tree_key(paths):
    h = hashlib.sha1()
    for base in paths:
        for p in sorted(Path(base).rglob("*")):
            if p.is_file() and "__pycache__" not in p.parts:
                h.update(str(p).encode() + b"\0" + p.read_bytes())
    return h.hexdigest()


def collect_cases(suite_dir, build=None):
    """The inner test ids of a suite, collected on the host (cached by content).

    Returns (ids, error_text). The suite's files are imported here, so they must
    not touch the system at import time."""
    build = Path(build or build_dir())
    suite_dir = Path(suite_dir)
    key = _tree_key([suite_dir, VM_DIR / "lib", GUEST_DIR])
    cache = build / "vm" / "collect" / f"{suite_dir.name}-{key}.json"
    with _Lock(build / "vm" / "collect" / f"{suite_dir.name}.lock"):
        if cache.exists():
            data = json.loads(cache.read_text())
            return data["ids"], data["error"]
        out = cache.with_suffix(".ids")
        env = _suite_env({"VM_COLLECT_OUT": str(out), "BUILD_DIR": str(build),
                          "TMPDIR": os.environ.get("TMPDIR", "/tmp")})
        r = _run(inner_pytest_args(suite_dir) + ["--collect-only", "-q"], env=env, cwd=TOP)
        ids = json.loads(out.read_text()) if out.exists() else []
        error = None
        if r.returncode not in (0, 5):   # 5: no tests collected
            error = f"collecting {suite_dir} on the host failed:\n{r.stdout}{r.stderr}"
        for old in cache.parent.glob(f"{suite_dir.name}-*.json"):
            old.unlink()
        cache.write_text(json.dumps({"ids": ids, "error": error}))
        out.unlink(missing_ok=True)
        return ids, error


# ---------------------------------------------------------------- running

@dataclass
class CaseResult:
    outcome: str            # passed | failed | skipped
    text: str = ""


@dataclass
class SuiteRun:
    suite: str
    run_dir: Path
    seconds: float = 0.0
    timed_out: bool = False
    finished: bool = False
    boot_seconds: float = None
    load: list = field(default_factory=list)      # (name, ok, message)
    unload: list = field(default_factory=list)
    cases: dict = field(default_factory=dict)     # inner id -> CaseResult
    kernel_faults: list = field(default_factory=list)
    kernel_excerpt: list = field(default_factory=list)
    taint: int = 0
    taint_allowed: int = TAINT_EXPECTED
    pytest_rc: int = None

    def console_tail(self, n=60):
        f = self.run_dir / "console.log"
        if not f.exists():
            return "(no console log)"
        lines = f.read_bytes().decode("utf-8", "replace").splitlines()
        return "\n".join(lines[-n:])

    def vm_problem(self):
        """Why the VM itself failed the run, or None."""
        if self.timed_out:
            return (f"VM did not finish within its timeout ({self.seconds:.0f} s); "
                    f"console log {self.run_dir / 'console.log'}:\n{self.console_tail()}")
        if not self.finished:
            qemu = self.run_dir / "qemu.log"
            qemu_text = qemu.read_text(errors="replace").strip() if qemu.exists() else ""
            return (f"VM stopped before the suite finished (kernel panic or boot failure); "
                    f"console log {self.run_dir / 'console.log'}:\n{self.console_tail()}"
                    + (f"\nqemu said:\n{qemu_text[-2000:]}" if qemu_text else ""))
        if self.pytest_rc not in (None, 0, 1, 5):    # 1: cases failed, 5: none collected
            log = self.run_dir / "pytest.log"
            tail = log.read_text(errors="replace")[-3000:] if log.exists() else ""
            return f"pytest inside the VM stopped with status {self.pytest_rc}:\n{tail}"
        return None

    def load_problem(self):
        bad = [f"{n}: {msg}" for n, ok, msg in self.load if not ok]
        return "module load failed: " + "; ".join(bad) if bad else None

    def kernel_problem(self):
        text = []
        if self.kernel_faults:
            text.append("kernel log shows faults:\n" + "\n".join(self.kernel_excerpt
                                                               or self.kernel_faults))
        extra = self.taint & ~self.taint_allowed
        if extra:
            flags = "".join(TAINT_FLAGS[b] for b in range(len(TAINT_FLAGS)) if extra >> b & 1)
            text.append(f"kernel tainted {self.taint} (unexpected flags {flags})")
        return "\n".join(text) or None

    def unload_problem(self):
        bad = [f"{n}: {msg}" for n, ok, msg in self.unload if not ok]
        return "module unload failed: " + "; ".join(bad) if bad else None

    def failed(self):
        return bool(self.vm_problem() or self.load_problem() or self.kernel_problem()
                    or self.unload_problem()
                    or any(c.outcome == "failed" for c in self.cases.values()))


def _after_suite_start(dmesg_text):
    lines = dmesg_text.splitlines()
    for i, line in enumerate(lines):
        if SUITE_START_MARK in line:
            return lines[i + 1:]
    return lines


def kernel_log_faults(dmesg_text):
    """Fault lines logged after the suite started (boot noise is not the modules')."""
    return [l for l in _after_suite_start(dmesg_text) if KERNEL_FAULT.search(l)]


def kernel_log_excerpt(dmesg_text, before=2, after=12):
    """The fault lines with the lines around them (message, location, call trace)."""
    lines = _after_suite_start(dmesg_text)
    keep = set()
    for i, line in enumerate(lines):
        if KERNEL_FAULT.search(line):
            keep.update(range(max(0, i - before), min(len(lines), i + after + 1)))
    return [lines[i] for i in sorted(keep)]


def _accel():
    if Path("/sys/module/kvm_intel").exists() or Path("/sys/module/kvm_amd").exists():
        return ["-accel", "kvm", "-cpu", "host"]
    # /dev/kvm may exist but be a paravirtual variant that hangs Debian's kernel.
    return ["-accel", "tcg", "-cpu", "max"]


def qemu_command(kernel, run_dir, memory="1024M", smp=2):
    for p in (str(run_dir), str(TOP), str(build_dir())):
        if not re.fullmatch(r"[A-Za-z0-9_./+-]+", p):
            raise RigError(f"path {p!r} has characters the kernel command line cannot carry")
    # no_timer_check: under TCG on a loaded host the guest's IO-APIC timer check
    # can miss its ticks and panic the boot ("IO-APIC + timer doesn't work").
    append = (f"console=ttyS0 loglevel=4 panic=-1 no_timer_check rdinit=/init"
              f" vm.run={run_dir} vm.top={TOP}")
    return ["qemu-system-x86_64", *_accel(), "-smp", str(smp), "-m", memory,
            "-nodefaults", "-no-user-config", "-display", "none", "-monitor", "none",
            "-serial", f"file:{run_dir / 'console.log'}", "-nic", "none", "-no-reboot",
            "-kernel", str(kernel.vmlinux), "-initrd", str(kernel.initramfs),
            "-append", append,
            "-fsdev", "local,id=root,path=/,security_model=none,readonly=on,multidevs=remap",
            "-device", "virtio-9p-pci,fsdev=root,mount_tag=hostroot",
            "-fsdev", f"local,id=out,path={run_dir},security_model=none,multidevs=remap",
            "-device", "virtio-9p-pci,fsdev=out,mount_tag=vmout"]


def _read_status_lines(path):
    res = []
    if path.exists():
        for line in path.read_text(errors="replace").splitlines():
            status, _, rest = line.partition(" ")
            name, _, msg = rest.partition(" ")
            res.append((name, status == "ok", msg))
    return res


def _read_cases(path):
    cases = {}
    if not path.exists():
        return cases
    for line in path.read_text(errors="replace").splitlines():
        try:
            r = json.loads(line)
        except ValueError:
            continue
        prev = cases.get(r["nodeid"])
        if r["outcome"] == "failed":
            what = {"setup": "error in setup", "teardown": "error in teardown"}.get(r["when"], "")
            text = (what + ":\n" if what else "") + r.get("text", "")
            if prev and prev.outcome == "failed":
                text = prev.text + "\n" + text
            cases[r["nodeid"]] = CaseResult("failed", text)
        elif r["outcome"] == "skipped":
            if not prev or prev.outcome != "failed":
                cases[r["nodeid"]] = CaseResult("skipped", r.get("text", ""))
        elif r["when"] == "call" and (not prev or prev.outcome != "failed"):
            cases[r["nodeid"]] = CaseResult("passed")
    return cases


def run_suite(suite_dir, build=None, timeout=None, runs_dir=None, smp=2):
    """Boots one VM (smp virtual cores) for the suite and returns its SuiteRun
    (never raises for failures inside the VM; RigError for a suite or rig that
    cannot start)."""
    build = Path(build or build_dir())
    suite_dir = Path(suite_dir).resolve()
    suite = suite_dir.name
    lines = parse_modules(suite_dir)
    scale = stress_scale()
    # Only the stress loops grow with the scale, so this bound stays generous.
    timeout = (timeout or suite_timeout(suite_dir)) * scale
    if debug_kernel():
        timeout *= DEBUG_TIMEOUT_FACTOR
    taint_allowed = allowed_taint(suite_dir)
    kernel = prepare(build)
    check_modules_available(lines, build, kernel)

    run_dir = Path(runs_dir or build / "vm" / ("runs-debug" if debug_kernel() else "runs")) / suite
    # Two runs of one suite at once (run-suite.sh beside make test) take turns
    # instead of sharing the run directory.
    with _Lock(run_dir.parent / f".{suite}.lock"):
        return _run_in(suite, suite_dir, lines, kernel, build, run_dir, timeout, taint_allowed,
                       scale, smp)


def _run_in(suite, suite_dir, lines, kernel, build, run_dir, timeout, taint_allowed, scale, smp):
    shutil.rmtree(run_dir, ignore_errors=True)
    run_dir.mkdir(parents=True)
    job = {
        "TOP": str(TOP), "BUILD_DIR": str(build), "KMOD_DIR": str(kmod_dir(build)),
        "SUITE_DIR": str(suite_dir),
        "KVER": kernel.version, "KMODROOT": str(kernel.root),
        "PYTHONPATH": _suite_env()["PYTHONPATH"],
        "PYTEST_ARGS": " ".join(inner_pytest_args(suite_dir)[1:]),
        STRESS_SCALE_VAR: str(scale),
    }
    for k, v in job.items():
        if not re.fullmatch(r"[A-Za-z0-9_./:= +-]*", v):
            raise RigError(f"{k}={v!r}: characters the VM's job file cannot carry")
    job["VM_CLOCK"] = guest_clock()
    (run_dir / "job.env").write_text("".join(f"{k}='{v}'\n" for k, v in job.items()))
    (run_dir / "modules").write_text("".join(
        " ".join([m.name, *m.params]) + "\n" for m in lines))

    res = SuiteRun(suite, run_dir, taint_allowed=taint_allowed)
    start = time.monotonic()
    with open(run_dir / "qemu.log", "w") as qlog:
        memory = "2048M" if debug_kernel() else "1024M"   # KASAN's shadow and lockdep
        proc = subprocess.Popen(qemu_command(kernel, run_dir, memory=memory, smp=smp),
                                stdin=subprocess.DEVNULL,
                                stdout=qlog, stderr=subprocess.STDOUT)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            res.timed_out = True
            proc.kill()
            proc.wait()
    res.seconds = time.monotonic() - start
    _read_results(res)
    return res


def _read_results(res):
    run_dir = res.run_dir

    res.finished = (run_dir / "done").exists()
    boot = run_dir / "boot-seconds"
    if boot.exists():
        try:
            res.boot_seconds = float(boot.read_text().split()[0])
        except (ValueError, IndexError):
            pass
    res.load = _read_status_lines(run_dir / "load.txt")
    res.unload = _read_status_lines(run_dir / "unload.txt")
    res.cases = _read_cases(run_dir / "results.jsonl")
    rc = run_dir / "pytest.rc"
    if rc.exists():
        text = rc.read_text().strip()
        res.pytest_rc = int(text) if text.lstrip("-").isdigit() else -1
    # The followed log holds everything; the final snapshot covers the moments
    # the follower may have missed at the very end.
    for name in ("kmsg.log", "dmesg.txt"):
        f = run_dir / name
        if f.exists():
            text = f.read_text(errors="replace")
            res.kernel_faults += [l for l in kernel_log_faults(text) if l not in res.kernel_faults]
            res.kernel_excerpt += [l for l in kernel_log_excerpt(text)
                                   if l not in res.kernel_excerpt]
    taint = run_dir / "tainted"
    if taint.exists():
        try:
            res.taint = int(taint.read_text().strip())
        except ValueError:
            res.taint = -1 & ((1 << len(TAINT_FLAGS)) - 1)
    if not res.finished:
        # A panic or hang still leaves its trace on the console.
        console = run_dir / "console.log"
        if console.exists():
            text = console.read_bytes().decode("utf-8", "replace")
            res.kernel_faults += kernel_log_faults(text)
            res.kernel_excerpt += kernel_log_excerpt(text)


def summary(res):
    lines = [f"suite {res.suite}: {'FAILED' if res.failed() else 'ok'} in {res.seconds:.1f} s"
             + (f" (userspace up {res.boot_seconds:.1f} s after boot)" if res.boot_seconds else "")]
    for problem in (res.vm_problem(), res.load_problem(), res.kernel_problem(),
                    res.unload_problem()):
        if problem:
            lines.append(problem)
    for cid, c in res.cases.items():
        lines.append(f"  {c.outcome:8} {cid}")
        if c.outcome == "failed":
            lines.append("    " + c.text.replace("\n", "\n    "))
    lines.append(f"run directory: {res.run_dir}")
    return "\n".join(lines)


def main(argv):
    """vmrig.py [--smp N] SUITE_OR_DIR...: run suites and print a summary (exit 1
    on failure); --smp gives the VMs N virtual cores (default 2)."""
    smp = 2
    if argv[:1] == ["--smp"] and len(argv) > 1 and argv[1].isdigit() and int(argv[1]) > 0:
        smp, argv = int(argv[1]), argv[2:]
    if not argv or argv[0].startswith("-"):
        print("usage: vmrig.py [--smp N] SUITE|DIR ...", file=sys.stderr)
        return 2
    status = 0
    for a in argv:
        d = Path(a) if "/" in a else SUITES_DIR / a
        if not d.is_dir():
            print(f"vmrig: no suite {a} (looked for {d})", file=sys.stderr)
            return 2
        try:
            res = run_suite(d, smp=smp)
        except RigError as e:
            print(f"vmrig: {e}", file=sys.stderr)
            return 1
        print(summary(res))
        status |= res.failed()
    return 1 if status else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
