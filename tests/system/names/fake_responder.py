#!/usr/bin/python3
"""A NetBIOS and mDNS responder for cases the real ones never produce.

Run inside a client namespace. Every node status query on port 137 and every
reverse-address query for --ip seen on the mDNS group is logged as one line
("nbns" or "mdns") to --log; with --nbns or --mdns (hex bytes) it answers with
that name, byte for byte, however long or unprintable; --nbns-from sends the
NetBIOS answer from another of the client's addresses; --mdns-without-question
answers without repeating the question. Prints "ready" once
both sockets listen; runs until killed.
"""
import argparse
import select
import socket
import struct
import sys


def reverse_name(ip):
    out = b""
    for octet in reversed(ip.split(".")):
        out += bytes([len(octet)]) + octet.encode()
    return out + b"\x07in-addr\x04arpa\x00"


def nbns_answer(query, name):
    entry = name[:15].ljust(15, b" ") + b"\x00"
    body = bytes([1]) + entry + b"\x04\x00" + b"\x00" * 46
    return (query[:2] + b"\x84\x00" + struct.pack(">HHHH", 0, 1, 0, 0) + query[12:46]
            + struct.pack(">HHIH", 0x21, 1, 0, len(body)) + body)


def mdns_answer(query, question_len, name, with_question=True):
    data = bytes([len(name) & 0xFF]) + name + b"\x05local\x00"
    if not with_question:
        # as many responders send it: no question, the owner name written out
        header = query[:2] + b"\x84\x00" + struct.pack(">HHHH", 0, 1, 0, 0)
        record = query[12:question_len - 4] + struct.pack(">HHIH", 12, 0x8001, 10, len(data)) + data
        return header + record
    header = query[:2] + b"\x84\x00" + struct.pack(">HHHH", 1, 1, 0, 0)
    record = b"\xc0\x0c" + struct.pack(">HHIH", 12, 1, 10, len(data) & 0xFFFF) + data
    return header + query[12:question_len] + record


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ip", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--nbns", type=bytes.fromhex)
    ap.add_argument("--mdns", type=bytes.fromhex)
    ap.add_argument("--nbns-from")
    ap.add_argument("--mdns-without-question", action="store_true")
    args = ap.parse_args()

    nbns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    nbns.bind(("0.0.0.0", 137))
    nbns_reply = nbns
    if args.nbns_from:
        nbns_reply = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        nbns_reply.bind((args.nbns_from, 0))
    mdns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    mdns.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    mdns.bind(("0.0.0.0", 5353))
    mreq = socket.inet_aton("224.0.0.251") + socket.inet_aton(args.ip)
    mdns.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    wanted = reverse_name(args.ip)
    log = open(args.log, "a", buffering=1)
    print("ready", flush=True)

    while True:
        readable, _, _ = select.select([nbns, mdns], [], [])
        for sock in readable:
            query, peer = sock.recvfrom(2048)
            if sock is nbns:
                log.write("nbns\n")
                if args.nbns is not None:
                    nbns_reply.sendto(nbns_answer(query, args.nbns), peer)
                continue
            if query[12:12 + len(wanted)].lower() != wanted or query[2] & 0x80:
                continue
            log.write("mdns\n")
            if args.mdns is not None:
                mdns.sendto(mdns_answer(query, 12 + len(wanted) + 4, args.mdns,
                                        not args.mdns_without_question), peer)


if __name__ == "__main__":
    sys.exit(main())
