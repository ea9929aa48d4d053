"""Hand-made frames (scapy) against both modules: VLAN and QinQ tagged web
requests from a portal client, malformed and truncated IPv4 frames, and
IPv6 packets for the router with extension headers and fragments. Whatever
arrives, the kernel log stays clean (checked by the rig) and the modules
keep working."""
import json
from pathlib import Path

import pytest

import brnet
from brnet import FILTER, ROUTER6, WEB4

# Built here from scapy in the VM only (imported lazily: the host collects
# these cases without touching scapy).
FRAMES = Path(__file__).with_name("frames.py")


def probe(client, probes, wait=1.0):
    for p in probes:
        p.setdefault("wait", wait)
    r = client.sh(f"/usr/bin/python3 {FRAMES} eth0 '{json.dumps(probes)}'", timeout=120)
    return json.loads(r.stdout)


def hexed(pkt):
    return bytes(pkt).hex()


@pytest.fixture(scope="module")
def scapy():
    import scapy.all as s  # noqa: F401  (only inside the VM)
    return s


def mac_of(ns, dev="eth0"):
    return brnet.run("ip", "netns", "exec", ns, "cat", f"/sys/class/net/{dev}/address").stdout.strip()


def test_tagged_and_malformed_frames_from_a_portal_client(portal, scapy):
    s = scapy
    g = portal.guest
    g.set_address("192.168.50.99", brnet.UP4)
    up_mac = mac_of("up")
    eth = s.Ether(src=g.mac, dst=up_mac)
    ip = s.IP(src="192.168.50.99", dst=WEB4)
    opts = [("MSS", 1400), ("NOP", None), ("WScale", 3)]
    get = b"GET /x HTTP/1.1\r\nHost: web.test\r\n\r\n"
    malformed = [
        eth / s.Raw(b"\x45\x00"),                                         # IPv4 type, 2 bytes
        eth / s.Dot1Q(vlan=3),                                             # tag, nothing after
        s.Ether(bytes(eth / ip / s.TCP(dport=80))[:14 + 20 + 8]),          # TCP header cut
        eth / s.IP(bytes(ip / s.TCP(dport=80, flags="S"))[:20], ihl=15),   # options beyond frame
        eth / s.IP(src=ip.src, dst=WEB4, len=1400) / s.TCP(dport=80, flags="PA") / b"x",
        eth / s.IP(src=ip.src, dst=WEB4, frag=10) / s.TCP(dport=80, flags="S"),
        eth / s.IP(src=ip.src, dst=WEB4, flags="MF") / s.TCP(sport=41009, dport=80, flags="PA") / get,
        eth / s.IP(src=ip.src, dst=WEB4, version=6) / s.TCP(dport=80),
        eth / s.Dot1Q(vlan=3) / s.Dot1Q(vlan=4) / s.Dot1Q(vlan=5) / ip / s.TCP(dport=80, flags="S"),
    ]
    res = probe(g, [
        {"frame": hexed(eth / s.Dot1Q(vlan=7) / ip /
                        s.TCP(sport=41001, dport=80, flags="S", seq=1000, options=opts)),
         "sport": 41001},
        {"frame": hexed(eth / s.Dot1AD(vlan=5) / s.Dot1Q(vlan=7) / ip /
                        s.TCP(sport=41002, dport=80, flags="S", seq=2000)), "sport": 41002},
        {"frame": hexed(eth / s.Dot1AD(vlan=5) / s.Dot1Q(vlan=7) / ip /
                        s.TCP(sport=41003, dport=80, flags="PA", seq=3001, ack=1) / get),
         "sport": 41003},
        {"frame": [hexed(f) for f in malformed], "sport": 41009},
        {"frame": hexed(eth / ip / s.TCP(sport=41004, dport=80, flags="S", seq=4000)),
         "sport": 41004},
    ])
    (synack,), (qinq,), (page,), after_bad, (alive,) = res
    assert synack["flags"] == "SA" and synack["seq"] == 0 and synack["ack"] == 1001
    assert synack["options"] == [list(map(str, o)) for o in opts], "client's options echoed"
    assert synack["tags"] == [7]
    assert qinq["flags"] == "SA" and qinq["ack"] == 2001 and qinq["tags"] == [5, 7]
    assert page["flags"] == "FA" and page["seq"] == 1 and page["ack"] == 3001 + len(get)
    assert page["tags"] == [5, 7]
    assert page["payload"].startswith("HTTP/1.1 200 OK\nContent-Type: text/html\n")
    assert f"http://{brnet.ROUTER4}:2060/wifidog?url=" in page["payload"]
    assert after_bad == [], "no answer to a malformed or fragmented request"
    assert alive["flags"] == "SA"


def test_ipv6_extension_headers_and_fragments_to_the_router(guard, scapy):
    s = scapy
    assert brnet.proc_write(FILTER / "device_list", b"wlan1-1\n") == 8
    g = guard.guest
    br_mac = Path("/sys/class/net/br-lan/address").read_text().strip()
    eth = s.Ether(src=g.mac, dst=br_mac)
    ip6 = s.IPv6(src="fd50::10", dst=ROUTER6)
    chain = s.IPv6ExtHdrHopByHop() / s.IPv6ExtHdrDestOpt() / s.IPv6ExtHdrRouting(addresses=[])

    def syn(sport, dport, ext=None):
        return ip6 / (ext if ext is not None else chain) / s.TCP(sport=sport, dport=dport, flags="S")

    def fragments(sport, dport):
        whole = ip6 / s.IPv6ExtHdrFragment() / s.TCP(sport=sport, dport=dport, flags="S") / (b"x" * 900)
        return [hexed(eth / f) for f in s.fragment6(whole, 500)]

    res = probe(g, [
        {"frame": hexed(eth / syn(42001, 22)), "sport": 42001},
        {"frame": hexed(eth / syn(42002, 8080)), "sport": 42002},
        {"frame": fragments(42003, 22), "sport": 42003},
        {"frame": fragments(42004, 8080), "sport": 42004},
        # The TCP header cut off after the extension headers: let through, no harm.
        {"frame": hexed(s.Ether(bytes(eth / syn(42005, 22))[:-12])), "sport": 42005},
        {"frame": hexed(eth / syn(42006, 8080)), "sport": 42006},
    ])
    ssh, alt, ssh_frag, alt_frag, cut, alive = res
    assert ssh == [] and ssh_frag == []
    assert [a["flags"] for a in alt] == ["SA"]
    assert [a["flags"] for a in alt_frag] == ["SA"]
    assert cut == []
    assert [a["flags"] for a in alive] == ["SA"]
