"""A stock OpenWrt configuration (no sysmode, hivenet or profile package) and
no lease file yet: each missing piece is said once, not once per cycle."""
import lanrig


def test_absent_optional_packages_and_lease_file_are_said_once(rig_factory):
    rig = rig_factory(config={"/etc/config/sysmode": None, "/etc/config/hivenet": None,
                              "/etc/profile.d/profile": None})
    # A wired port, a radio and an IoT interface: each classification looks
    # for hivenet or the profile.
    clients = [rig.add_client(10 + i, port=p) for i, p in enumerate(["eth1", "wlan0", "iot5"])]
    for c in clients:
        rig.learn(c)
    rig.start_ubusd()
    rig.start_daemon()
    for _ in range(4):  # cycles of 1 s: each one probes the wired client
        seen = clients[0].rx_packets()
        lanrig.wait_for(lambda: clients[0].rx_packets() > seen, timeout=20, what="another cycle")
    lines = rig.output("lanclientd").splitlines()
    assert len(lines) == len(set(lines)), lines
    assert "client_mgmt: dhcp.leases open error." in lines
    for prefix in ("sysmode: ", "hivenet: ", "load profile: "):
        assert len([line for line in lines if line.startswith(prefix)]) == 1, (prefix, lines)
    # Without hivenet and profile the classification still works.
    got = rig.clients_by_ip()
    assert [got[c.ip]["wire_type"] for c in clients] == ["wired", "2.4G", "UNKNOW"]
