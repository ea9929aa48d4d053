"""Outside router mode: the lease file is created when missing in "ap" mode and
the lease hook file names stations the lease file does not know."""
import json

import pytest

import lanrig

SYSMODE_AP = """
config sysmode 'sysmode'
	option mode 'ap'
"""
DHCP_AP = """
config dnsmasq
	option leasefile '/tmp/ap.leases'
"""


def hook_entries(c):
    return [
        {"mac": c[0].mac.upper().replace(":", "-"), "ipaddr": c[0].ip, "name": "hook-tv", "obt_name_ok": 1},
        {"mac": c[1].mac, "ipaddr": c[1].ip, "name": "UNKNOWN", "obt_name_ok": 1},
        {"mac": c[2].mac, "ipaddr": c[2].ip, "name": "UNKNOWN", "obt_name_ok": 0},
        {"mac": c[3].mac, "ipaddr": c[3].ip, "name": "hook-loses"},
        {"mac": c[4].mac, "ipaddr": c[4].ip, "name": "bad\u0001name\u007f"},
        {"mac": c[5].mac, "ipaddr": c[5].ip},
    ]


def start(rig_factory, config):
    rig = rig_factory(config=config)
    rig.c = [rig.add_client(10 + i) for i in range(6)]
    for client in rig.c:
        rig.learn(client)
    rig.write("/tmp/dhcp_hook.file", json.dumps(hook_entries(rig.c)))
    return rig


def hostnames(rig):
    return {ip: e["hostname"] for ip, e in rig.clients_by_ip().items()}


def test_ap_mode_creates_the_missing_lease_file_and_reads_the_hook_file(rig_factory):
    rig = start(rig_factory, {"/etc/config/sysmode": SYSMODE_AP, "/etc/config/dhcp": DHCP_AP})
    c = rig.c
    assert not rig.exists("/tmp/ap.leases")
    rig.start_ubusd()
    rig.start_daemon()
    assert rig.exists("/tmp/ap.leases") and rig.read("/tmp/ap.leases") == ""
    lines = rig.output("lanclientd", "out").splitlines()
    assert lines[0] == "/tmp/dhcp.leases doesn't exist, create it."
    lanrig.wait_for(lambda: len(rig.output("lanclientd", "out").splitlines()) > 1, what="a later cycle")
    assert rig.output("lanclientd", "out").splitlines()[1] == "/tmp/dhcp.leases exists, do nothing."

    rig.write("/tmp/ap.leases", f"1 {c[3].mac} {c[3].ip} lease-wins * 2\n")
    want = {
        c[0].ip: "hook-tv",
        c[1].ip: "UNKNOWN",          # the writer obtained the name: no query
        c[2].ip: "network device",   # "UNKNOWN" not obtained: queried, nothing found yet
        c[3].ip: "lease-wins",
        c[4].ip: "bad^name^",
        c[5].ip: "network device",   # no name key
    }
    lanrig.wait_for(lambda: hostnames(rig) == want or None, timeout=40, what=f"names {want}")
    assert rig.clients_by_ip()[c[3].ip]["device_type"] == "phone"


def test_router_mode_never_reads_the_hook_file(rig_factory):
    rig = start(rig_factory, {})
    rig.start_ubusd()
    rig.start_daemon()
    want = {client.ip: "network device" for client in rig.c}
    lanrig.wait_for(lambda: hostnames(rig) == want or None, timeout=40, what="unnamed clients")
    # Router mode never creates a missing lease file either.
    assert not rig.exists("/tmp/dhcp.leases")
    assert "client_mgmt: dhcp.leases open error." in rig.output("lanclientd")


@pytest.mark.parametrize("text", ["", "{{{", '{"mac": 1}', json.dumps([{"ipaddr": "1.2.3.4"}]),
                                  json.dumps([{"mac": "zz", "ipaddr": "1.2.3.4"}]) * 3])
def test_malformed_hook_files_name_nobody_and_do_no_harm(rig_factory, text):
    rig = rig_factory(config={"/etc/config/sysmode": SYSMODE_AP})
    client = rig.add_client(10)
    rig.learn(client)
    rig.write("/tmp/dhcp_hook.file", text)
    rig.start_ubusd()
    rig.start_daemon()
    lanrig.wait_for(lambda: hostnames(rig).get(client.ip) == "network device", timeout=30, what="client")
    assert rig.daemon_alive()
