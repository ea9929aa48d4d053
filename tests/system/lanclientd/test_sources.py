"""Sources that fail, the legacy bridge interface, and large tables."""
import time

import lanrig


def test_failing_source_leaves_the_previous_table_readable(rig_factory):
    rig = rig_factory()
    stays, leaves = rig.add_client(10), rig.add_client(11)
    for c in (stays, leaves):
        rig.learn(c)
    rig.start_ubusd()
    rig.start_daemon()
    lanrig.wait_for(lambda: {stays.ip, leaves.ip} <= set(rig.clients_by_ip()), timeout=30, what="clients")
    before = rig.clients_by_ip()
    pid = rig.procs["lanclientd"].pid
    # No descriptor left for the daemon: every source that needs a socket fails.
    # (Descriptors already open stay usable above the limit.)
    lanrig.run(["prlimit", "--pid", str(pid), "--nofile=3:"])
    leaves.silence()
    lanrig.wait_for(lambda: "lanclientd: get bridge failed." in rig.output("lanclientd"),
                    timeout=15, what="a failed cycle")
    time.sleep(2)
    assert rig.clients_by_ip() == before
    r = rig.call("get_ARP", check=False)
    assert r.returncode != 0 and "lanclientd: get neigh failed." in rig.output("lanclientd")
    lanrig.run(["prlimit", "--pid", str(pid), "--nofile=1024:"])
    lanrig.wait_for(lambda: leaves.ip not in rig.clients_by_ip(), timeout=30, what="leaver gone")
    assert stays.ip in rig.clients_by_ip()


def test_legacy_bridge_interface_when_sysfs_is_missing(rig_factory):
    rig = rig_factory(hide_sysfs_net=True)
    assert not rig.sh("ls /sys/class/net").stdout.strip()
    wired = rig.add_client(10, port="eth1")
    wifi = rig.add_client(11, port="wlan0-1")
    for c in (wired, wifi):
        rig.learn(c)
    rig.start_ubusd()
    rig.start_daemon()

    def classified():
        got = rig.clients_by_ip()
        pairs = {ip: (e["wire_type"], e["guest"]) for ip, e in got.items()}
        return pairs if pairs == {wired.ip: ("wired", "NON_GUEST"), wifi.ip: ("2.4G", "GUEST")} else None
    lanrig.wait_for(classified, timeout=30, what="clients classified through the bridge ioctls")


def test_large_table_is_answered_whole(rig_factory):
    # 150 stations, each with its own MAC and address (macvlan devices of one client):
    # more forwarding records than one read chunk, and a reply far beyond the
    # reply buffer's first size.
    rig = rig_factory()
    crowd = rig.add_client(10)
    hosts = range(20, 170)
    crowd.sh("sysctl -qw net.ipv4.conf.all.arp_ignore=1 net.ipv4.conf.all.arp_announce=2")
    batch = "".join(f"link add mv{h} link eth0 address 02:6d:00:00:00:{h:02x} type macvlan mode bridge\n"
                    f"addr add 192.168.0.{h}/32 dev mv{h}\nlink set mv{h} up\n" for h in hosts)
    crowd.sh(f"printf '{batch}' | ip -batch -")
    rig.sh(";".join(f"ip neigh replace 192.168.0.{h} lladdr 02:6d:00:00:00:{h:02x} dev br-lan nud stale"
                    for h in hosts))
    rig.learn(crowd)
    rig.start_ubusd()
    rig.start_daemon()
    want = {crowd.ip} | {f"192.168.0.{h}" for h in hosts}
    got = lanrig.wait_for(lambda: (lambda g: g if set(g) == want else None)(rig.clients_by_ip()),
                          timeout=40, what=f"{len(want)} clients")
    assert all(got[f"192.168.0.{h}"]["mac"] == f"02-6D-00-00-00-{h:02X}" for h in hosts)
    assert set(rig.slots()) == want
    # Every station is behind the same port: classified from the forwarding database.
    lanrig.wait_for(lambda: all(e["wire_type"] == "wired" for e in rig.clients_by_ip().values()),
                    timeout=30, what="all classified")


def test_only_the_first_64_bridge_ports_are_listed(rig_factory):
    rig = rig_factory()
    first = rig.add_client(10, port="a-first")
    last = rig.add_client(11, port="zz-last")
    rig.add_idle_ports([f"p{i:02d}" for i in range(70)])
    for c in (first, last):
        rig.learn(c)
    rig.start_ubusd()
    rig.start_daemon()
    # Ports in alphabetical order: a-first, p00 ... p62 fill the 64 rows; zz-last is
    # not listed, so its client cannot be classified.
    lanrig.wait_for(lambda: rig.clients_by_ip().get(first.ip, {}).get("wire_type") == "wired",
                    timeout=30, what="first port classified")
    time.sleep(2)
    assert rig.clients_by_ip()[last.ip]["wire_type"] == "UNKNOW"
    assert "Error: count2(64) >= PORTNUM(64)" in rig.output("lanclientd", "out")
