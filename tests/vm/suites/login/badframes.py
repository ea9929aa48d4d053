"""Malformed frames from a LAN client (run inside its namespace with the
router's MAC as argument): each case goes out once with scapy, and what
came back is printed as JSON: for UDP cases the answers received on the
case's own source port, for TCP cases the segments from port 80."""
import json
import socket
import struct
import sys
import time

from scapy.all import (IP, IPv6, IPv6ExtHdrHopByHop, TCP, UDP, AsyncSniffer, Ether, IPOption_NOP,
                       Raw, conf, sendp)

conf.verb = 0
ROUTER_MAC, CLIENT_MAC, CLIENT4, CLIENT6, LAN_IP, CONFLICT_IP, OUTSIDE, NAME = sys.argv[1:9]
OUTSIDE6 = "2001:db8::53"


def wire(name):
    return b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))


def header(flags=0x0100, qd=1):
    return struct.pack("!6H", 0x2222, flags, qd, 0, 0, 0)


Q = header() + wire(NAME) + b"\0" + struct.pack("!HH", 1, 1)
eth = Ether(src=CLIENT_MAC, dst=ROUTER_MAC)


def udp4(payload, sport, ip=None, dport=53):
    return eth / (ip or IP(src=CLIENT4, dst=OUTSIDE)) / UDP(sport=sport, dport=dport) / Raw(payload)


def cut(frame, n):
    """The frame with its IP total length claiming only n bytes of DNS message."""
    f = bytes(frame)
    ihl = (f[14] & 15) * 4
    tot = ihl + 8 + n
    f = bytearray(f)
    f[16:18] = struct.pack("!H", tot)
    f[24:26] = b"\0\0"
    f[24:26] = struct.pack("!H", _csum(bytes(f[14:14 + ihl])))
    return Ether(bytes(f))


def _csum(b):
    s = sum(struct.unpack(f"!{len(b) // 2}H", b))
    while s > 0xFFFF:
        s = (s >> 16) + (s & 0xFFFF)
    return ~s & 0xFFFF


UDP_CASES = {
    "short": lambda p: udp4(header() + wire(NAME)[:5], p),
    "name_runs_off": lambda p: udp4(header() + wire(NAME), p),
    "type_past_end": lambda p: udp4(header() + wire(NAME) + b"\0\x00", p),
    "pointer": lambda p: udp4(header() + b"\xc0\x0c" + struct.pack("!HH", 1, 1), p),
    "response": lambda p: udp4(header(flags=0x8100) + Q[12:], p),
    "empty": lambda p: udp4(b"", p),
    "other_port": lambda p: udp4(Q, p, dport=54),
    "fragment_first": lambda p: udp4(Q, p, IP(src=CLIENT4, dst=OUTSIDE, flags="MF", id=7)),
    "fragment_later": lambda p: eth / IP(src=CLIENT4, dst=OUTSIDE, frag=1, proto=17, id=8)
    / Raw(struct.pack("!HHHH", p, 53, 8 + len(Q), 0) + Q),
    "total_length_past_frame": lambda p: udp4(Q, p, IP(src=CLIENT4, dst=OUTSIDE, len=400)),
    "total_length_cuts_name": lambda p: cut(udp4(Q, p), 12 + 6),
    "qdcount_lies": lambda p: udp4(header(qd=7) + Q[12:], p),
    "ip_options": lambda p: udp4(Q, p, IP(src=CLIENT4, dst=OUTSIDE, options=[IPOption_NOP()] * 4)),
    "ipv6_hop_by_hop": lambda p: eth / IPv6(src=CLIENT6, dst=OUTSIDE6) / IPv6ExtHdrHopByHop()
    / UDP(sport=p, dport=53) / Raw(Q),
    "ipv6_payload_past_frame": lambda p: eth / IPv6(src=CLIENT6, dst=OUTSIDE6, plen=600)
    / UDP(sport=p, dport=53) / Raw(Q),
    "ipv6_good": lambda p: eth / IPv6(src=CLIENT6, dst=OUTSIDE6) / UDP(sport=p, dport=53) / Raw(Q),
}

GET = f"GET / HTTP/1.1\r\nHost: {NAME}\r\n\r\n".encode()
TCP_CASES = {
    "line_without_end": (LAN_IP, b"GET / HTTP/1.1"),
    "host_without_end": (LAN_IP, f"GET / HTTP/1.1\r\nHost: {NAME}".encode()),
    "long_line": (LAN_IP, b"GET /" + b"a" * 600 + b" HTTP/1.1\r\nHost: " + NAME.encode() + b"\r\n\r\n"),
    "data_offset_past_segment": (LAN_IP, None),
    "tip_without_connection": (CONFLICT_IP, b"GET /setup HTTP/1.1\r\nHost: x\r\n\r\n"),
    "redirect_without_connection": (LAN_IP, GET),
}


def main():
    socks, out = {}, {}
    for i, name in enumerate(UDP_CASES):
        v6 = name.startswith("ipv6")
        s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("::" if v6 else "0.0.0.0", 41000 + i))
        s.setblocking(False)
        socks[name] = s
    sniffer = AsyncSniffer(iface="eth0", store=True,
                           lfilter=lambda f: TCP in f and f[TCP].sport == 80)
    sniffer.start()
    time.sleep(0.5)
    for i, (name, build) in enumerate(UDP_CASES.items()):
        sendp(build(41000 + i), iface="eth0")
    for i, (name, (dst, payload)) in enumerate(TCP_CASES.items()):
        port = 42000 + i
        if payload is None:   # header claims 60 bytes, segment holds 20
            seg = IP(src=CLIENT4, dst=dst) / TCP(sport=port, dport=80, flags="PA", dataofs=15)
        else:
            seg = IP(src=CLIENT4, dst=dst) / TCP(sport=port, dport=80, flags="PA", seq=1000,
                                                 ack=5000) / Raw(payload)
        sendp(eth / seg, iface="eth0")
    time.sleep(2)
    sniffer.stop()
    for name, s in socks.items():
        got = []
        while True:
            try:
                got.append(s.recv(4096).hex())
            except BlockingIOError:
                break
        out[name] = got
    ports = {42000 + i: name for i, name in enumerate(TCP_CASES)}
    for name in TCP_CASES:
        out[name] = []
    for f in sniffer.results or []:
        name = ports.get(f[TCP].dport)
        if name:
            out[name].append([str(f[TCP].flags), bytes(f[TCP].payload)[:40].hex()])
    print(json.dumps(out))


main()
