"""Fixtures of the bridge-modules VM suite: the LAN around br-lan for the
whole session; portalhook is loaded by the tests that need it."""
import pytest

import brnet
from brnet import FILTER, ROUTER4, ROUTER6, UP4


@pytest.fixture(scope="session")
def lan():
    n = brnet.Lan()
    try:
        yield n.up_all()
    finally:
        brnet.unload("portalhook")
        n.down()


@pytest.fixture(scope="module")
def portal(lan):
    r, _ = brnet.load_portalhook()
    assert r.returncode == 0, r.stderr
    assert brnet.proc_write(brnet.PORTAL_PROC, b"wlan0 wlan1-1\n") == 14
    dns = lan.dnsmasq(lan.up, "eth0", UP4, UP4)
    # Name resolution of the clients goes to the server's dnsmasq.
    for c in (lan.guest, lan.wired):
        c.sh(f"mkdir -p /etc/netns/{c.ns} && echo 'nameserver {UP4}' >/etc/netns/{c.ns}/resolv.conf")
    lan.wired.set_address("192.168.50.20", UP4)
    try:
        yield lan
    finally:
        lan.stop(dns)
        brnet.unload("portalhook")


@pytest.fixture(scope="module")
def guard(lan):
    dns = lan.dnsmasq(None, "br-lan", ROUTER4, ROUTER4)
    lan.guest.dhcp()
    lan.guest.sh("ip addr add fd50::10/64 dev eth0 nodad; ip -6 route replace default via fd50::1")
    lan.wired.set_address("192.168.50.20", ROUTER4, "fd50::20", ROUTER6)
    try:
        yield lan
    finally:
        lan.stop(dns)
        for name in ("device_list", "deny_all", "local_access_flag"):
            if (FILTER / name).exists():
                brnet.proc_write(FILTER / name, b"0\n" if name == "local_access_flag" else b"\n")
