"""languard with real clients: the guest on `wlan1-1` (device_list) and the
wired client on `eth1` (deny_all in some cases) against the router's own
services on br-lan (a dnsmasq for DHCP and DNS, echo servers on the
management and sharing ports) and a WAN namespace routed by the router."""
import brnet
from brnet import FILTER, ROUTER4, ROUTER6, WAN4, WAN6, BLOCK_WAIT


def set_lists(device_list=b"", deny_all=b"", flag=b"0"):
    assert brnet.proc_write(FILTER / "device_list", device_list + b"\n") == len(device_list) + 1
    assert brnet.proc_write(FILTER / "deny_all", deny_all + b"\n") == len(deny_all) + 1
    assert brnet.proc_write(FILTER / "local_access_flag", flag + b"\n") == len(flag) + 1


def reaches(client, port, host=ROUTER4):
    return client.connects(host, port, timeout=brnet.OK_WAIT if port in (8080, 5000) else BLOCK_WAIT)


def test_device_list_port_keeps_dhcp_and_dns_but_not_management(guard):
    set_lists(b"wlan0 wlan1-1")
    g, w = guard.guest, guard.wired
    # DHCP and DNS from the router itself still work.
    addr, dns = g.dhcp()
    assert addr.startswith("192.168.50.1") and dns == ROUTER4
    assert brnet.WEB4 in g.resolve("web.test", ROUTER4)
    for port in (22, 80, 443, 445):
        assert not reaches(g, port), port
    assert not reaches(g, 22, ROUTER6)
    assert reaches(g, 8080) and reaches(g, 8080, ROUTER6)
    # The guest is only fenced from the router: forwarding goes on.
    assert g.connects(WAN4, 5000) and g.connects(WAN6, 5000)
    # The wired port is in no list.
    for port in (22, 80, 445):
        assert reaches(w, port), port


def test_local_access_flag_opens_the_sharing_services_only(guard):
    set_lists(b"wlan1-1", flag=b"1")
    g = guard.guest
    assert (FILTER / "local_access_flag").read_text() == "1"
    assert reaches(g, 445)
    assert not reaches(g, 22) and not reaches(g, 80)
    assert g.udp_answered(ROUTER4, 137)
    set_lists(b"wlan1-1", flag=b"0")
    assert (FILTER / "local_access_flag").read_text() == "0"
    assert not reaches(g, 445)
    assert not g.udp_answered(ROUTER4, 137, timeout=BLOCK_WAIT)


def test_deny_all_stops_ipv4_forwarding_only(guard):
    set_lists(deny_all=b"eth1", flag=b"1")
    w, g = guard.wired, guard.guest
    assert not w.connects(WAN4, 5000, timeout=BLOCK_WAIT)
    assert w.connects(WAN6, 5000), "IPv6 forwarding is not filtered"
    # Strict towards the router, whatever the flag says.
    assert not reaches(w, 22) and not reaches(w, 445)
    assert reaches(w, 8080)
    # Another port is not affected.
    assert g.connects(WAN4, 5000) and reaches(g, 22)


def test_udp_20002_is_closed_over_ipv6_only(guard):
    g = guard.guest
    set_lists(flag=b"1")
    assert g.udp_answered(ROUTER6, 20002), "unlisted: answered"
    set_lists(b"wlan1-1", flag=b"1")
    assert g.udp_answered(ROUTER4, 20002)
    assert not g.udp_answered(ROUTER6, 20002, timeout=BLOCK_WAIT)
    assert guard.wired.udp_answered(ROUTER6, 20002)


def test_proc_files(guard):
    set_lists(b"wlan1-1", b"eth1", b"1")
    assert (FILTER / "device_list").read_text() == "wlan1-1"
    assert (FILTER / "deny_all").read_text() == "eth1"
    for name in ("device_list", "deny_all", "local_access_flag"):
        assert oct((FILTER / name).stat().st_mode & 0o777) == "0o444"
    # A word is not a number: EPERM, the flag stays and the log says why.
    log = brnet.vmkmod.KernelLog()
    assert brnet.proc_write(FILTER / "local_access_flag", b"yes\n") == -1
    assert "flag_write:proc data sscanf error(yes\\n)" in log.text()
    assert brnet.proc_write(FILTER / "local_access_flag", b"0" * 32) == -22
    assert (FILTER / "local_access_flag").read_text() == "1"
    # Lists too long to hold whole are refused and leave the old one.
    assert brnet.proc_write(FILTER / "device_list", b"a" * 127 + b"\n") == -22
    assert brnet.proc_write(FILTER / "deny_all", b"b" * 255 + b"\n") == -22
    long_list = b" ".join([b"x" * 40] * 5) + b" eth1"
    assert brnet.proc_write(FILTER / "deny_all", long_list + b"\n") == len(long_list) + 1
    assert (FILTER / "deny_all").read_text() == long_list.decode()
    # Without CAP_NET_ADMIN nothing changes.
    for name, value in (("device_list", b"eth1\n"), ("deny_all", b"\n"),
                        ("local_access_flag", b"0\n")):
        assert brnet.proc_write(FILTER / name, value, unprivileged=True) == -1, name
    assert (FILTER / "device_list").read_text() == "wlan1-1"
    assert (FILTER / "local_access_flag").read_text() == "1"
    assert not guard.wired.connects(WAN4, 5000, timeout=BLOCK_WAIT), "long list still matched"
