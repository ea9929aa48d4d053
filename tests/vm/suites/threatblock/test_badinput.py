"""Packets the check must read safely: truncated IPv4 and IPv6 headers, a
TCP header past the end, IPv6 extension-header chains, tiny frames. Frames
are sent raw from the client to the router's interface; the probe counts
what was blocked."""
import ipaddress
import re
import socket
import struct
from pathlib import Path

import pytest

import tbnet
import vmkmod

N = tbnet.Net
TARGET4, TARGET6 = N.SERVER4[1], N.SERVER6[1]


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ipv4(dst, proto, l4, total=None):
    # TTL 1: the router answers itself and nothing reaches the server, whose
    # answers would meet the rules on their way back.
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total or 20 + len(l4), 1, 0, 1, proto, 0,
                      ipaddress.IPv4Address(N.CLIENT4).packed, ipaddress.IPv4Address(dst).packed)
    hdr = hdr[:10] + struct.pack("!H", csum(hdr)) + hdr[12:]
    return hdr + l4


def tcp(dport, flags=0x02, doff=5):
    return struct.pack("!HHIIBBHHH", 40000, dport, 1, 0, doff << 4, flags, 1024, 0, 0)


def ipv6(dst, nexthdr, body, plen=None):
    return struct.pack("!IHBB16s16s", 0x60000000, len(body) if plen is None else plen, nexthdr, 1,
                       ipaddress.IPv6Address(N.CLIENT6).packed,
                       ipaddress.IPv6Address(dst).packed) + body


def ext(nexthdr, length8=0):
    """A hop-by-hop/destination-options style header of (length8 + 1) x 8 bytes (PadN)."""
    body = bytes([nexthdr, length8, 1, 4 + 8 * length8]) + bytes(4 + 8 * length8)
    return body


CASES = [
    # name, ethertype, packet, blocked
    ("ipv4 syn", 0x0800, lambda: ipv4(TARGET4, 6, tcp(5000)), True),
    ("ipv4 header only", 0x0800, lambda: ipv4(TARGET4, 6, b"")[:20], True),
    ("ipv4 tcp cut short", 0x0800, lambda: ipv4(TARGET4, 6, tcp(5000)[:6]), True),
    ("ipv4 19 bytes", 0x0800, lambda: ipv4(TARGET4, 6, b"")[:19], False),
    ("ipv4 ihl 15 beyond packet", 0x0800,
     lambda: bytes([0x4F]) + ipv4(TARGET4, 6, tcp(5000))[1:], True),
    ("ipv4 ihl 0", 0x0800, lambda: bytes([0x40]) + ipv4(TARGET4, 6, tcp(5000))[1:], True),
    ("ipv4 protocol 0", 0x0800, lambda: ipv4(TARGET4, 0, tcp(5000)), False),
    ("ipv6 tcp", 0x86DD, lambda: ipv6(TARGET6, 6, tcp(5000)), True),
    ("ipv6 39 bytes", 0x86DD, lambda: ipv6(TARGET6, 6, b"")[:39], False),
    ("ipv6 hop-by-hop then tcp", 0x86DD, lambda: ipv6(TARGET6, 0, ext(6) + tcp(5000)), True),
    ("ipv6 two options headers then tcp", 0x86DD,
     lambda: ipv6(TARGET6, 0, ext(60, 1) + ext(6) + tcp(5000)), True),
    ("ipv6 chain past the end", 0x86DD, lambda: ipv6(TARGET6, 0, ext(60, 1)[:10]), False),
    ("ipv6 udp only", 0x86DD, lambda: ipv6(TARGET6, 17, struct.pack("!HHHH", 1, 5001, 8, 0)), False),
    ("ipv6 no next header", 0x86DD, lambda: ipv6(TARGET6, 59, b""), False),
    ("arp", 0x0806, lambda: bytes(28), False),
    ("empty ipv4", 0x0800, lambda: b"", False),
]


@pytest.mark.parametrize("name,ethertype,build,blocked", CASES, ids=[c[0] for c in CASES])
def test_crafted_frames(net, chan, probe, name, ethertype, build, blocked):
    assert chan.add(dst=TARGET4) == 0
    assert chan.add(src=N.CLIENT6, dst=TARGET6, v6=True, proto=6) == 0
    before = probe.get("redirect_rule")
    net.send_frame(ethertype, build())
    assert (probe.get("redirect_rule") - before == 1) is blocked


DEBUG_STACK = Path("/sys/module/threatblock/parameters/debug_stack")
# A raw x86-64 kernel address (direct map, vmalloc, text) as %px prints it;
# %p prints a hash whose upper half is zero.
RAW_POINTER = re.compile(r"0x(ffff[0-9a-f]{12})")


def flood(net, frame, count):
    """count copies of one frame from the client, from one socket, at full rate."""
    def make():
        sk = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
        sk.bind(("eth0", 0))
        return sk
    sk = tbnet.in_netns(net.cns, make)
    try:
        whole = (bytes.fromhex(net.router_mac.replace(":", ""))
                 + bytes.fromhex(N.CLIENT_MAC.replace(":", "")) + struct.pack("!H", 0x86DD) + frame)
        for _ in range(count):
            sk.send(whole)
    finally:
        sk.close()


def test_ipv6_tcp_header_past_the_end_dumps_and_passes(net, chan, probe):
    """A LAN host's truncated frames write the debug dump without kernel
    addresses, a few per burst, and a stack trace only when asked for."""
    assert chan.add(src=N.CLIENT6, dst=TARGET6, v6=True) == 0
    truncated = ipv6(TARGET6, 6, tcp(5000)[:8], plen=20)
    assert DEBUG_STACK.read_text().strip() == "N", "no stack traces by default"
    log = vmkmod.KernelLog()
    net.send_frame(0x86DD, truncated)
    assert probe.get("redirect_rule") == 0
    text = log.text()
    assert "skb(0x" in text and " ====> PKT DATA @ " in text and "offset 0000: " in text, text
    assert "Call Trace" not in text
    assert not RAW_POINTER.search(text), text
    assert re.search(r"skb\(0x[0-9a-f]{16}\) len 48 data_len 0, head 0x[0-9a-f]{16}", text), text

    DEBUG_STACK.write_text("1")
    try:
        log = vmkmod.KernelLog()
        net.send_frame(0x86DD, truncated)
        text = log.text()
        assert "skb(0x" in text and "Call Trace" in text, text
    finally:
        DEBUG_STACK.write_text("0")

    # a flood: every frame passes, the log gets one burst's worth
    log = vmkmod.KernelLog()
    flood(net, truncated, 400)
    assert probe.get("redirect_rule") == 0
    dumps = log.text().count("skb(0x")
    assert 1 <= dumps <= 30, dumps


NONLINEAR = [  # family, destination, bytes in the linear part, blocked
    *[(4, TARGET4, n, 1) for n in (0, 10, 20, 30, 40)],
    (4, N.SERVER4[0], 0, 0),
    *[(6, TARGET6, n, 1) for n in (0, 20, 40, 44, 48, 60, 68)],
    (6, N.SERVER6[0], 0, 0),
]


@pytest.mark.parametrize("family,dst,linear,blocked", NONLINEAR,
                         ids=[f"ipv{f}-{'hit' if b else 'miss'}-linear{n}" for f, _, n, b in NONLINEAR])
def test_nonlinear_packets(chan, probe, family, dst, linear, blocked):
    """Headers that lie in page fragments are read where they are."""
    assert chan.add(dst=TARGET4) == 0
    assert chan.add(src=N.CLIENT6, dst=TARGET6, v6=True, proto=6, dport=5000) == 0
    probe.set("nonlinear_check", f"{family} {dst} {linear}")
    assert probe.get("nonlinear_result") == blocked
