"""Helpers of the VM suites' stress cases: a packet flood in the background,
storms from several processes, and the kernel's unreclaimable slab memory
before and after (import with `import vmstress`).

Loop lengths come from vmkmod.rounds(): short in make test, longer under
make test-stress."""
import gzip
import os
import re
import subprocess
import sys
import time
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
