"""Connection events of real DHCP clients (dnsmasq on br-lan, busybox udhcpc in
the clients) in the device history and its uci file: New Access, Disconnect,
Reconnect by name, port and return, and the crontab and cron restart at start."""
import time

import pytest

import lanrig
import test_dhcp

ONLINE, OFFLINE = 1, 2


@pytest.fixture(scope="module")
def lan(rig_factory, workdir):
    rig, rig.script = test_dhcp.dhcp_lan(rig_factory, workdir)
    # Passes run only while the table holds someone: a client that stays all along.
    rig.stayer = rig.add_client(60, port="eth9")
    rig.learn(rig.stayer)
    rig.start_ubusd()
    rig.start_daemon()
    return rig


def section_of(rig, client):
    want = client.mac.replace(":", "").upper()
    found = [s for s in rig.history_sections() if s.get("mac") == want]
    assert len(found) <= 1, found
    return found[0] if found else None


def wait_entry(rig, client, what, check, request_type=0, timeout=40):
    def ready():
        d = rig.history_by_mac(request_type).get(lanrig.mac_text(client.mac))
        return d if d and check(d) else None
    return lanrig.wait_for(ready, timeout=timeout, what=what)


def test_start_adds_the_daily_save_to_the_root_crontab_and_restarts_cron(lan):
    line = "55 2 * * * lua -e 'require(\"luci.sys.config\").saveconfig()' \n"
    lanrig.wait_for(lambda: "/etc/init.d/cron [restart]" in lan.platform_calls(), timeout=10,
                    what="cron restarted")
    assert lan.read("/etc/crontabs/root") == line
    assert lan.platform_calls() == ["/etc/init.d/cron [restart]"]


def test_join_leave_and_return_of_a_dhcp_client(lan):
    u32 = lanrig.u32
    before = int(time.time())
    c = lan.add_client(None, port="eth1")
    test_dhcp.dhcp_client(c, lan.script, hostname="alpha")
    joined = wait_entry(lan, c, "alpha online", lambda d: d["connect_status"] == 1 and d["hostname"] == "alpha")
    assert joined["ip"] == c.ip and joined["wire_type"] == "wired" and joined["guest"] == "NON_GUEST"
    assert before <= u32(joined["access_time"]) <= time.time() and joined["nickname"] == ""
    s = section_of(lan, c)
    assert set(s) == {"mac", "hostname", "type", "access_host", "first_access_time", "access_time"}, s
    assert (s["hostname"], s["type"], s["access_host"]) == ("alpha", "unknown", "1")
    assert int(s["first_access_time"]) == int(s["access_time"]) == u32(joined["access_time"])
    assert lan.history(ONLINE)[0]["mac"] == lanrig.mac_text(c.mac)

    c.silence()
    left = wait_entry(lan, c, "alpha offline", lambda d: d["connect_status"] == 0)
    assert left["ip"] == "0.0.0.0" and left["hostname"] == "alpha"
    assert lanrig.mac_text(c.mac) in lan.history_by_mac(OFFLINE)
    assert lanrig.mac_text(c.mac) not in lan.history_by_mac(ONLINE)
    s = lanrig.wait_for(lambda: (section_of(lan, c) or {}).get("leave_time") and section_of(lan, c),
                        timeout=10, what="leave_time written")
    assert int(s["leave_time"]) == u32(left["access_time"]) >= u32(joined["access_time"])

    c.answer()
    c.sh("busybox ping -c1 -W2 192.168.0.1", check=False)
    back = wait_entry(lan, c, "alpha back", lambda d: d["connect_status"] == 1)
    assert lan.history()[0]["mac"] == lanrig.mac_text(c.mac)
    s = section_of(lan, c)
    assert s["first_access_time"] == str(u32(joined["access_time"])), "a Reconnect keeps the first access"
    assert int(s["access_time"]) == u32(back["access_time"])


def test_a_new_name_or_another_port_is_a_reconnect(lan):
    first = lan.add_client(None, port="eth2")
    other = lan.add_client(None, port="eth3")
    test_dhcp.dhcp_client(first, lan.script, hostname="beta")
    wait_entry(lan, first, "beta online", lambda d: d["hostname"] == "beta")
    test_dhcp.dhcp_client(other, lan.script, hostname="gamma")
    wait_entry(lan, other, "gamma online", lambda d: d["connect_status"] == 1)
    assert [d["mac"] for d in lan.history(ONLINE)][:2] == [lanrig.mac_text(other.mac), lanrig.mac_text(first.mac)]
    created = section_of(lan, first)["first_access_time"]

    # A new lease name: the node moves to the head, the section follows.
    test_dhcp.dhcp_client(first, lan.script, hostname="beta-renamed")
    wait_entry(lan, first, "the new name", lambda d: d["hostname"] == "beta-renamed")
    assert lan.history(ONLINE)[0]["mac"] == lanrig.mac_text(first.mac)
    lanrig.wait_for(lambda: section_of(lan, first)["hostname"] == "beta-renamed", timeout=10, what="hostname")
    assert section_of(lan, first)["first_access_time"] == created

    # The same device behind a wireless port: another band, again a Reconnect.
    lan.sh("ip link set eth3 down && ip link set eth3 nomaster && ip link set eth3 name wlan0 && "
           "ip link set wlan0 master br-lan up")
    other.sh("busybox ping -c1 -W2 192.168.0.1", check=False)
    wait_entry(lan, other, "gamma on 2.4G", lambda d: d["wire_type"] == "2.4G")
    assert lan.history(ONLINE)[0]["mac"] == lanrig.mac_text(other.mac)
