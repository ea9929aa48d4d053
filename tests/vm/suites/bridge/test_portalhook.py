"""portalhook with real clients: a guest on the portal port `wlan1-1` gets
DHCP and DNS from a dnsmasq beside it on the LAN, but its web requests are
answered by the module with the redirect page to the portal service until a
socket option lets it out; a wired client on `eth1` is never touched."""
import brnet
from brnet import WEB4, UP4, ROUTER4

PORTAL = f"http://{ROUTER4}:2060/wifidog"


def is_redirect(body):
    return f'window.location.href="{PORTAL}?url="+window.location.href;' in body


def test_guest_gets_dhcp_and_dns_but_web_requests_get_the_portal_page(portal):
    addr, dns = portal.guest.dhcp()
    assert addr.startswith("192.168.50.1") and dns == UP4
    assert WEB4 in portal.guest.resolve("web.test", UP4)
    rc, body = portal.guest.curl("http://web.test/index.html?x=1")
    assert rc == 0, body
    assert is_redirect(body), body
    assert "real page" not in body
    # Any web address, even one where nobody listens, is answered by the module.
    rc, body = portal.guest.curl("http://198.18.7.7/")
    assert rc == 0 and is_redirect(body)
    # Everything else over IPv4 is dropped: HTTPS, other TCP, other UDP.
    assert not portal.guest.connects(WEB4, 443, timeout=brnet.BLOCK_WAIT, echo=False)
    assert not portal.guest.connects(UP4, 80 + 1, timeout=brnet.BLOCK_WAIT, echo=False)
    # ARP kept working (the guest found the server), and the wired client is untouched.
    rc, body = portal.wired.curl("http://web.test/index.html")
    assert rc == 0 and body == "real page\n"


def test_allow_list_lets_a_client_out_and_remove_brings_the_fence_back(portal):
    portal.guest.dhcp()
    mac = portal.guest.mac
    assert brnet.allow(mac) == 0
    try:
        rc, body = portal.guest.curl("http://web.test/index.html")
        assert rc == 0 and body == "real page\n"
        # Added twice: one removal leaves it on the list.
        assert brnet.allow(mac.upper()) == 0
        assert brnet.disallow(mac) == 0
        assert portal.guest.curl("http://web.test/index.html")[1] == "real page\n"
    finally:
        assert brnet.disallow(mac) == 0
    assert is_redirect(portal.guest.curl("http://web.test/index.html")[1])
    assert brnet.disallow(mac) == -1, "not on the list any more: EPERM (-1)"


def test_socket_option_values_and_callers(portal):
    mac = portal.guest.mac.encode()
    # A value shorter than 17 bytes is refused before anything is read.
    assert brnet.sockopt(brnet.OPT_ADD, mac[:16]) == -22
    assert brnet.sockopt(brnet.OPT_ADD, b"") == -22
    assert brnet.sockopt(brnet.OPT_ADD, b"02-00-00-50-00-10") == -22
    # Only a caller with CAP_NET_ADMIN changes the list.
    assert brnet.sockopt(brnet.OPT_ADD, mac, unprivileged=True) == -1
    assert is_redirect(portal.guest.curl("http://web.test/")[1])
    # Longer values: the first 17 bytes count.
    assert brnet.sockopt(brnet.OPT_ADD, mac + b"\nrest") == 0
    assert portal.guest.curl("http://web.test/index.html")[1] == "real page\n"
    assert brnet.sockopt(brnet.OPT_DEL, mac, unprivileged=True) == -1
    assert portal.guest.curl("http://web.test/index.html")[1] == "real page\n"
    assert brnet.disallow(portal.guest.mac) == 0
    # The get option returns nothing and succeeds; its neighbour is not ours.
    assert brnet.getsockopt(266) == b""
    assert brnet.getsockopt(267) == -92  # ENOPROTOOPT


def test_allow_list_capacity(portal):
    macs = [f"02:00:00:99:{i // 256:02x}:{i % 256:02x}" for i in range(255)]
    log = brnet.vmkmod.KernelLog()
    res = [brnet.allow(m) for m in [portal.guest.mac] + macs + ["02:00:00:aa:aa:aa"]]
    assert res == [0] * 256 + [-1]
    assert "Failed to add, allow list is full!" in log.text()
    # The refused 257th harmed nothing: the guest, added first, is still out.
    portal.guest.dhcp()
    assert portal.guest.curl("http://web.test/index.html")[1] == "real page\n"
    for m in [portal.guest.mac] + macs:
        assert brnet.disallow(m) == 0
    assert brnet.disallow(macs[0]) == -1
    assert "Failed to delete, entry not found in allow list!" in log.text()
    assert is_redirect(portal.guest.curl("http://web.test/")[1])
    assert brnet.allow(portal.guest.mac) == 0, "room again after removal"
    assert brnet.disallow(portal.guest.mac) == 0


def test_port_list_file(portal):
    p = brnet.PORTAL_PROC
    assert p.read_text() == "wlan0 wlan1-1"
    assert oct(p.stat().st_mode & 0o777) == "0o445"
    long_name = "x" * 100
    assert brnet.proc_write(p, f"{long_name} wlan1-1\n".encode()) == 109
    assert p.read_text() == f"{long_name} wlan1-1"
    assert is_redirect(portal.guest.curl("http://web.test/")[1])
    # Too long for the list, or no CAP_NET_ADMIN: refused, list unchanged.
    assert brnet.proc_write(p, b"a" * 200 + b"\n") == -22
    assert brnet.proc_write(p, b"eth1\n", unprivileged=True) == -1
    assert p.read_text() == f"{long_name} wlan1-1"
    # A prefix of the port's name is another port.
    assert brnet.proc_write(p, b"wlan1 wlan1-10\n") == 15
    assert portal.guest.curl("http://web.test/index.html")[1] == "real page\n"
    assert brnet.proc_write(p, b"wlan0 wlan1-1\n") == 14
    assert is_redirect(portal.guest.curl("http://web.test/")[1])
