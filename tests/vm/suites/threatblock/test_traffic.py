"""Real traffic through the router's namespace with rules pushed over the
rule channel: what is dropped, in which direction, and what still flows."""
import pytest

import tbnet

N = tbnet.Net
BLOCKED, OTHER = N.SERVER4[1], N.SERVER4[0]


def test_blocked_host_dropped_both_ways_other_traffic_flows(net, chan, probe):
    assert chan.add(dst=BLOCKED) == 0
    assert not net.tcp(BLOCKED, timeout=tbnet.BLOCK_WAIT), "TCP from the client to the blocked host"
    assert not net.udp(BLOCKED, timeout=tbnet.BLOCK_WAIT), "UDP from the client to the blocked host"
    assert not net.tcp_from_server(BLOCKED, timeout=tbnet.BLOCK_WAIT), "TCP from the blocked host to the client"
    assert net.tcp(OTHER) and net.udp(OTHER), "other hosts still reachable"
    assert net.tcp_from_server(OTHER)
    c = probe.counts()
    assert c["redirect_rule"] >= 3 and c["redirect_security"] == 0 and c["redirect_other"] == 0, c

    # deleting the rule restores the path
    assert chan.delete(dst=BLOCKED) == 0
    assert net.tcp(BLOCKED) and net.udp(BLOCKED)


def test_port_and_protocol_rules(net, chan):
    assert chan.add(dst=BLOCKED, dport=5001, proto=17) == 0
    assert not net.udp(BLOCKED, timeout=tbnet.BLOCK_WAIT)
    assert net.tcp(BLOCKED), "TCP to the same host is not covered by a UDP rule"
    assert chan.add(src=N.CLIENT4, dst=OTHER, dport=5000, proto=6) == 0
    assert not net.tcp(OTHER, timeout=tbnet.BLOCK_WAIT)
    assert net.udp(OTHER)


def test_port80_syn_passes_for_destination_rule_only(net, chan):
    cap = net.capture()
    try:
        target = N.SERVER4[2]
        assert chan.add(dst=target) == 0
        assert not net.tcp(target, 80, timeout=tbnet.BLOCK_WAIT), "the server's answer is still blocked"
        seen = tbnet.frames(cap, 0.3)
        assert tbnet.tcp_syns(seen, 80) >= 1, "SYN to port 80 exempt in the destination pass"

        assert not net.tcp(target, 5000, timeout=tbnet.BLOCK_WAIT)
        assert tbnet.tcp_syns(tbnet.frames(cap, 0.3), 5000) == 0, "SYN to another port dropped"

        # keyed on the client: found through the source bucket, no exemption
        tbnet.command("block_rule", "f")
        assert chan.add(src=N.CLIENT4) == 0
        assert not net.tcp(target, 80, timeout=tbnet.BLOCK_WAIT)
        assert tbnet.tcp_syns(tbnet.frames(cap, 0.3), 80) == 0
    finally:
        cap.close()


def test_security_rules_and_switch(net, chan, probe):
    assert chan.add(dst=BLOCKED, cat=0x1000, text=b"malware.example") == 0
    assert not net.tcp(BLOCKED, timeout=tbnet.BLOCK_WAIT)
    assert probe.get("redirect_security") >= 1 and probe.get("redirect_rule") == 0
    tbnet.command("block_rule", "s")
    assert net.tcp(BLOCKED), "security rules ignored while switched off"
    tbnet.command("block_rule", "S")
    assert not net.tcp(BLOCKED, timeout=tbnet.BLOCK_WAIT)


IPV6_CASES = [
    # name, rule, tcp and udp exchanges from the client to SERVER6[1] complete
    ("pair", dict(src=N.CLIENT6, dst=N.SERVER6[1]), False, False),
    ("udp only", dict(src=N.CLIENT6, dst=N.SERVER6[1], proto=17), True, False),
    ("tcp port", dict(src=N.CLIENT6, dst=N.SERVER6[1], dport=5000), False, True),
    ("zero source is no wildcard", dict(src=None, dst=N.SERVER6[1]), True, True),
]


@pytest.mark.parametrize("rule,tcp_ok,udp_ok", [c[1:] for c in IPV6_CASES],
                         ids=[c[0] for c in IPV6_CASES])
def test_ipv6_rules(net, chan, rule, tcp_ok, udp_ok):
    assert chan.add(v6=True, **rule) == 0
    wait = {True: tbnet.OK_WAIT, False: tbnet.BLOCK_WAIT}
    assert net.tcp(N.SERVER6[1], timeout=wait[tcp_ok]) is tcp_ok
    assert net.udp(N.SERVER6[1], timeout=wait[udp_ok]) is udp_ok
    assert net.tcp(N.SERVER6[0]), "other IPv6 hosts reachable"


def test_ipv6_rule_has_no_reverse_test(net, chan):
    """A rule from the server to the client blocks only that direction: the
    client's SYN reaches the server, the server's answer is dropped."""
    cap = net.capture()
    try:
        assert chan.add(v6=True, src=N.SERVER6[1], dst=N.CLIENT6) == 0
        assert not net.tcp(N.SERVER6[1], timeout=tbnet.BLOCK_WAIT)
        assert tbnet.tcp_syns(tbnet.frames(cap, 0.3), 5000) >= 1
    finally:
        cap.close()


def test_address_only_check_through_decouple_slot(chan, probe):
    assert chan.add(dst=BLOCKED, dport=443, proto=6) == 0
    cases = [
        (f"{N.CLIENT4} {BLOCKED} 999 443 6", 1),
        (f"{BLOCKED} {N.CLIENT4} 443 999 6", 1),   # reverse
        (f"{N.CLIENT4} {BLOCKED} 999 80 6", 0),
        (f"{N.CLIENT4} {OTHER} 999 443 6", 0),
        ("0.0.0.0 0.0.0.0 0 0 0", 0),
    ]
    for query, want in cases:
        probe.set("nss_query", query)
        assert probe.get("nss_result") == want, query


def test_exported_add_from_another_module(net, probe):
    probe.set("add_rule", f"{BLOCKED} 65535 bykernel")
    assert probe.get("add_result") == 0
    rows = tbnet.rules()
    assert [r[1] for r in rows] == [BLOCKED] and rows[0][5] == "2", rows
    assert probe.get("flush_count") == 0, "block_rule_add does not flush"
    assert not net.tcp(BLOCKED, timeout=tbnet.BLOCK_WAIT)
    probe.set("add_rule", "0.0.0.0 0 none")
    assert probe.get("add_result") == -1
