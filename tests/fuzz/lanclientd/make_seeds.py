#!/usr/bin/python3
"""Writes the seed inputs of lanclientd_neigh_walk (run from this directory).

Each is the target's header (LAN prefix, flags, sequence number and port,
associated mask, backend modes, filler) followed by a neighbour dump as the
kernel sends it: neighbour messages with their attributes, then the done or an
error message. Random bytes practically never make a message whose lengths
agree, an address inside the LAN or a MAC that one of the lists also holds.
"""
import os
import struct

SEQ, PORT = 0x1092, 0x4242
NEWNEIGH, DONE, ERROR = 28, 3, 2
REACHABLE, STALE, FAILED, NOARP = 0x02, 0x04, 0x20, 0x40


def pad(b):
    return b + b"\0" * (-len(b) % 4)


def attr(kind, payload):
    return pad(struct.pack("=HH", 4 + len(payload), kind) + payload)


def message(kind, body, seq=SEQ, port=PORT):
    return pad(struct.pack("=IHHII", 16 + len(body), kind, 0x2, seq, port) + body)


def neighbour(ip=None, mac=None, state=REACHABLE, family=2, ifindex=3):
    body = struct.pack("=BBHiHBB", family, 0, 0, ifindex, state, 0, 1)
    if ip is not None:
        body += attr(1, bytes(int(o) for o in ip.split(".")))
    if mac is not None:
        body += attr(2, bytes.fromhex(mac.replace(":", "")))
    return message(NEWNEIGH, body)


def header(prefix=24, first_reply=True, interfaces=2, associated=0xff, modes=0, filler=0):
    flags = (1 if first_reply else 0) | (interfaces - 1) << 1
    return bytes([prefix, flags]) + struct.pack("=II", SEQ, PORT) + bytes([associated, modes, filler])


LAN = [
    neighbour("192.168.1.20", "aa:bb:cc:dd:ee:01"),
    neighbour("192.168.1.21", "aa:bb:cc:dd:ee:02", STALE),
    # one MAC with two LAN addresses: probed, not listed
    neighbour("192.168.1.22", "aa:bb:cc:dd:ee:03"),
    neighbour("192.168.1.23", "aa:bb:cc:dd:ee:03"),
    neighbour("192.168.1.24", None, FAILED),
    neighbour("192.168.1.25", "aa:bb:cc:dd:ee:05", NOARP),
    neighbour("10.0.0.7", "aa:bb:cc:dd:ee:06"),
    neighbour(None, None, family=10),
]
SEEDS = {
    "lan_dump": header() + b"".join(LAN) + message(DONE, struct.pack("=i", 0)),
    # a station not on any list, lists that fail or end in half an entry
    "odd_lists": header(interfaces=4, associated=0x05, modes=0b11100100) + b"".join(LAN[:4])
    + message(DONE, struct.pack("=i", 0)),
    # more stations than the list holds ahead of the dump's own
    "full_lists": header(prefix=16, interfaces=3, filler=110) + b"".join(LAN),
    "error": header(first_reply=False) + LAN[0] + message(ERROR, struct.pack("=i", -16) + bytes(16)),
    # a reply of someone else's, and a last message longer than what remains
    "remnant": header() + LAN[0] + message(NEWNEIGH, bytes(12), seq=7) + LAN[1][:-6],
}
os.makedirs("seeds/lanclientd_neigh_walk", exist_ok=True)
for old in os.listdir("seeds/lanclientd_neigh_walk"):
    os.remove(os.path.join("seeds/lanclientd_neigh_walk", old))
for name, data in SEEDS.items():
    with open(os.path.join("seeds/lanclientd_neigh_walk", name), "wb") as f:
        f.write(data)
