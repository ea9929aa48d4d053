"""Stress loops against portalhook, languard and decouple while clients send:
unload and load, /proc readers and writers and socket options racing the
loads, allow-list changes from several processes at once. Each loop is
followed by a check that the modules filter and normal traffic flows as
before, and that the kernel's slab usage came back. A flood of malformed
frames leaves a few rate-limited lines in the kernel log, no addresses."""
import time

import brnet
import vmkmod
import vmstress
from brnet import BLOCK_WAIT, FILTER, GUEST4, PORTAL_PROC, ROUTER4, UP4, WEB4

MODULES = ("decouple", "languard", "portalhook")   # load order


def load_all():
    for name in MODULES:
        if not vmkmod.loaded(name):
            assert vmstress.load_module(vmkmod.module_path(name)) == 0, name


def unload_all():
    # a racing socket option holds portalhook for the length of its call
    for name in reversed(MODULES):
        if vmkmod.loaded(name):
            assert vmstress.unload_module(name, wait=5.0) == 0, name


def configure():
    assert brnet.proc_write(PORTAL_PROC, b"wlan1-1\n") == 8
    assert brnet.proc_write(FILTER / "device_list", b"eth1\n") == 5


def works(lan):
    """The modules filter and everything else flows: the guest on the portal
    port is fenced, the wired client on device_list keeps the router's
    unlisted services and the web but not SSH, the server's port is free."""
    load_all()
    configure()
    try:
        assert brnet.eventually(lambda: brnet.portal_address(lan.guest.get()) == ROUTER4)
        assert lan.wired.connects(ROUTER4, 8080)
        assert not lan.wired.connects(ROUTER4, 22, timeout=BLOCK_WAIT)
        assert lan.wired.get(path="/index.html") == "real page\n"
        assert lan.up.connects(ROUTER4, 22)
    finally:
        brnet.proc_write(FILTER / "device_list", b"\n")
    assert vmkmod.loaded("languard")   # as the rig loaded it


def traffic(workers, lan):
    workers.loop(brnet.web_request_code(WEB4), ns=lan.guest.ns, ignore=("OSError",))
    workers.loop([brnet.echo_code(ROUTER4, 22), brnet.echo_code(ROUTER4, 8080)],
                 ns=lan.wired.ns, ignore=("OSError",))


def settled_baseline(lan):
    """Slab usage after one warm-up cycle (first loads fill caches for good)."""
    unload_all()
    load_all()
    configure()
    assert brnet.allow("02:00:00:12:34:56") == 0
    return vmstress.slab_snapshot()


PROC_RACER = """
import os
path, values = {path!r}, {values!r}
try:
    with open(path, "rb") as f:
        got = f.read().decode()
    if got not in values + [""]:
        raise AssertionError(f"{{path}} read {{got!r}}")
    fd = os.open(path, os.O_WRONLY)
    try:
        os.write(fd, (values[i % len(values)] + "\\n").encode())
    finally:
        os.close(fd)
except OSError:
    pass   # the file is gone while its module is out
"""

SOCKOPT_RACER = """
import socket
s = state.setdefault("s", socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
try:
    s.setsockopt(socket.IPPROTO_IP, 266 + i % 2, b"02:00:00:77:00:01")
except OSError:
    pass   # not registered while portalhook is out; not on the list
"""


def test_unload_and_load_under_traffic_with_proc_and_options_racing(portal):
    portal.guest.set_address(GUEST4, UP4)
    before = settled_baseline(portal)
    with vmstress.Workers() as w:
        traffic(w, portal)
        w.loop([PROC_RACER.format(path=str(PORTAL_PROC), values=["wlan1-1", "eth9 eth8"]),
                PROC_RACER.format(path=str(FILTER / "device_list"), values=["eth1", "eth7 eth6"]),
                PROC_RACER.format(path=str(FILTER / "local_access_flag"), values=["1", "0"]),
                SOCKOPT_RACER], count=2)
        w.running()
        for i in range(vmkmod.rounds(4)):
            unload_all()
            load_all()
            configure()
            # a list to free at unload (it waits for a grace period)
            assert brnet.allow(f"02:00:00:12:34:{i % 256:02x}") == 0
    w.check()
    unload_all()
    works(portal)
    vmstress.assert_slab_settles(before, "unload and load under traffic")


STORM = """
import socket
s = state.setdefault("s", socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
# 32 addresses of this worker: added in one pass, removed in the next
mac = "02:00:00:8{k}:00:%02x" % (i % 32)
s.setsockopt(socket.IPPROTO_IP, 266 if (i // 32) % 2 == 0 else 267, mac.encode())
"""


def test_allow_list_storm_from_several_processes(portal):
    g = portal.guest
    g.set_address(GUEST4, UP4)
    before = settled_baseline(portal)
    assert brnet.disallow("02:00:00:12:34:56") == 0
    with vmstress.Workers() as w:
        traffic(w, portal)
        for k in range(3):
            # whole add-and-remove passes: every worker ends with its addresses gone
            w.loop(STORM.format(k=k), limit=vmkmod.rounds(64))
        w.running()
        w.join()
    w.check()
    # The list is empty again: exactly 256 fit, and each comes out once.
    macs = [f"02:00:00:99:{i // 256:02x}:{i % 256:02x}" for i in range(256)]
    assert [brnet.allow(m) for m in macs] == [0] * 256
    assert brnet.allow("02:00:00:99:ff:ff") == -1
    assert [brnet.disallow(m) for m in macs] == [0] * 256
    assert brnet.disallow(macs[0]) == -1
    works(portal)
    vmstress.assert_slab_settles(before, "the allow-list storm")


def test_flood_of_cut_frames_leaves_a_few_log_lines(portal):
    g = portal.guest
    g.set_address(GUEST4, UP4)
    load_all()
    configure()
    up_mac = brnet.run("ip", "netns", "exec", portal.up.ns, "cat",
                       "/sys/class/net/eth0/address").stdout.strip()
    # IPv4 frames cut after two bytes of the header, to the server beside the guest
    frame = (bytes.fromhex(up_mac.replace(":", "")) + bytes.fromhex(g.mac.replace(":", ""))
             + b"\x08\x00\x45\x00")
    log = vmkmod.KernelLog()
    t0 = time.monotonic()
    g.py("import socket\n"
         "s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)\n"
         "s.bind(('eth0', 0))\n"
         f"for _ in range({vmkmod.rounds(500)}):\n"
         f"    s.send({frame!r})\n", timeout=120)
    elapsed = time.monotonic() - t0
    lines = log.lines()
    cut = [line for line in lines if "skbuff_iphdr is null" in line]
    # net_ratelimit: a burst of 10 per 5 seconds, shared with the whole stack
    assert 1 <= len(cut) <= 10 * (int(elapsed / 5) + 2), (len(cut), elapsed)
    assert vmstress.raw_pointers(lines) == []
    assert brnet.portal_address(g.get()) == ROUTER4
