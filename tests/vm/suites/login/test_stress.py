"""Stress loops against the four login modules while clients send: unload
and load in order, with /proc readers and writers racing the loads; then a
check that every module answers and normal traffic flows, and that the
kernel's slab usage came back. A flood of hostile packets leaves a few
rate-limited lines in the kernel log, no addresses."""
import socket
import struct
import time

import loginnet as L
import vmkmod
import vmstress

PROC_RACER = """
import os, re
path, writes, pattern = {path!r}, {writes!r}, {pattern!r}
try:
    with open(path, "rb") as f:
        got = f.read().decode()
    if not re.fullmatch(pattern, got):
        raise AssertionError(f"{{path}} read {{got!r}}")
    fd = os.open(path, os.O_WRONLY)
    try:
        os.write(fd, writes[i % len(writes)].encode())
    finally:
        os.close(fd)
except OSError:
    pass   # the file is gone while its module is out
"""


def traffic(w):
    w.loop([L.dns_code(L.OUTSIDE_DNS, L.NAME), L.dns_code(L.OUTSIDE_DNS, L.ALT_NAME, 28),
            L.dns_code(L.LAN_IP6, L.ALT_NAME, 28)], ns="lc1", ignore=("OSError",))
    w.loop([L.http_code(L.NAME), L.http_code("x", "/p", dst=L.CONFLICT_IP)], ns="lc2",
           ignore=("OSError",))


def test_unload_and_load_under_traffic_with_proc_racing(lan, conntrack):
    # one cycle first: what the first loads allocate for good is not growth
    L.load_all()
    L.unload_all()
    before = vmstress.slab_snapshot()
    with vmstress.Workers() as w:
        traffic(w)
        w.loop([PROC_RACER.format(path=str(L.PROC_DNS), writes=["f", "x"], pattern="[01]"),
                PROC_RACER.format(path=str(L.PROC_TIP), writes=["on", "off"],
                                  pattern=r"\d+\.\d+\.\d+\.\d+ \S* (success|fail)\r\n")],
               count=2)
        w.running()
        for _ in range(vmkmod.rounds(4)):
            L.load_all()
            L.unload_all()
    w.check()
    L.load_all()
    L.all_work(lan)
    L.unload_all()
    vmstress.assert_slab_settles(before, "unload and load under traffic")


def spoofed(src, dst, proto, payload, tot=None):
    """An IPv4 packet with any source (sent with IP_HDRINCL)."""
    tot = 20 + len(payload) if tot is None else tot
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, tot, 0, 0, 64, proto, 0,
                      socket.inet_aton(src), socket.inet_aton(dst))
    return hdr + payload


def test_flood_of_hostile_packets_leaves_a_few_log_lines(lan):
    L.load_all("loginredirect")
    ns, ip4, *_ = L.CLIENTS[0]
    udp = struct.pack("!HHHH", 40000, 53, 8 + len(L.query(L.NAME)), 0) + L.query(L.NAME)
    frames = [
        # a query for the login name "from" the router: logged, passed
        spoofed(L.LAN_IP, L.OUTSIDE_DNS, 17, udp),
        # a TCP segment to the router with no room for its header
        spoofed(ip4, L.LAN_IP, 6, b"\x9c\x40\x00\x50" + bytes(4)),
    ]
    log = vmkmod.KernelLog()
    t0 = time.monotonic()
    L.ns_run(ns, "/usr/bin/python3", "-c",
             "import socket, sys\n"
             "s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)\n"
             f"frames = {frames!r}\n"
             f"for i in range({vmkmod.rounds(400)}):\n"
             "    f = frames[i % 2]\n"
             "    s.sendto(f, (socket.inet_ntoa(f[16:20]), 0))\n", timeout=120)
    elapsed = time.monotonic() - t0
    lines = log.lines()
    ours = [line for line in lines
            if line.startswith("rederect input source") or "Get tcphdr error" in line]
    # net_ratelimit: a burst of 10 per 5 seconds, shared with the whole stack
    assert 2 <= len(ours) <= 10 * (int(elapsed / 5) + 2), (len(ours), elapsed, ours[:5])
    assert vmstress.raw_pointers(lines) == []
    assert L.answer_address(L.exchange("lc1", L.OUTSIDE_DNS, L.query(L.NAME))) == (L.LAN_IP, 60)
