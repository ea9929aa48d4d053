"""Malformed packets from a LAN client (scapy): every module passes or
drops them without reading past what the packet holds, answers only the
well-formed ones, and keeps working."""
import ipaddress
import json
import struct
from pathlib import Path

import loginnet as L

LAN4 = ipaddress.IPv4Address(L.LAN_IP).packed


def from_module(answer):
    """An answer built by logindns: it ends in the router's address."""
    return answer.endswith(LAN4)


def test_malformed_frames(lan):
    L.load("loginlib")
    L.load("logindns", f"lan_ip={L.LAN_IP}", "ignore_me=0")
    L.load("loginredirect", f"lan_ip={L.LAN_IP}")
    L.load("conflicttip", f"conflict_ip={L.CONFLICT_IP}")
    router_mac = Path("/sys/class/net/br-lan/address").read_text().strip()
    ns, ip4, ip6, mac = L.CLIENTS[0]
    out = L.ns_run(ns, "/usr/bin/python3", Path(__file__).with_name("badframes.py"), router_mac,
                   mac, ip4, ip6, L.LAN_IP, L.CONFLICT_IP, L.OUTSIDE_DNS, L.NAME, timeout=120)
    got = json.loads(out.stdout)
    answers = {k: [bytes.fromhex(a) for a in v] for k, v in got.items() if not isinstance(
        (v or [""])[0], list)}
    answered = {k for k, v in answers.items() if any(from_module(a) for a in v)}
    assert answered == {"qdcount_lies", "ip_options", "ipv6_good"}, got
    # the lying QDCOUNT is not copied: the answer holds one question
    a, = [a for a in answers["qdcount_lies"] if from_module(a)]
    assert struct.unpack("!H", a[4:6])[0] == 1
    pages = {k: v for k, v in got.items() if k in (
        "line_without_end", "host_without_end", "long_line", "data_offset_past_segment",
        "tip_without_connection", "redirect_without_connection")}
    with_payload = {k for k, segs in pages.items() if any(p for _, p in segs)}
    assert with_payload == {"redirect_without_connection"}, pages
    flags, payload = pages["redirect_without_connection"][0]
    assert flags == "FA" and bytes.fromhex(payload).startswith(b"HTTP/1.1 200 OK")
    # and the modules still answer a plain query
    assert lan.dig(L.OUTSIDE_DNS, L.NAME).answers[0][4] == L.LAN_IP
