"""lanclientd end to end on a virtual LAN: which neighbours become clients, how
they are named and classified, and the client methods of client_mgmt."""
import socket
import struct
import time

import pytest

import lanrig

EXPIRY = int(time.time()) + 3600
UBUS_STATUS_INVALID_ARGUMENT = 2

# port name -> (expected wire_type, expected guest)
PORTS = {
    "eth1": ("wired", "NON_GUEST"),
    "wlan0": ("2.4G", "NON_GUEST"),
    "wlan1": ("5G", "NON_GUEST"),
    "wlan2": ("5G_2", "NON_GUEST"),
    "wlan3": ("6G", "NON_GUEST"),
    "wlan4": ("UNKNOW", "NON_GUEST"),    # radio without "band"
    "wlan0-1": ("2.4G", "GUEST"),
    "wlan1-1": ("5G", "NON_GUEST"),      # guest, but "enable" is off
    "iot5": ("iot_5G", "NON_GUEST"),
    "thing0": ("UNKNOW", "NON_GUEST"),   # IoT interface the profile does not name
    "mesh5": ("5G", "NON_GUEST"),
    "mesh2g": ("2.4G", "GUEST"),
}


def inet_int(ip):
    """An address as the daemon's INT32 arguments carry it: wire order, read natively."""
    return struct.unpack("=i", socket.inet_aton(ip))[0]


def mac_text(mac):
    return mac.upper().replace(":", "-")


@pytest.fixture(scope="module")
def lan(rig_factory):
    rig = rig_factory()
    c = {}
    for host, port in enumerate(PORTS, start=10):
        c[port] = rig.add_client(host, port=port)
    c["multi"] = rig.add_client(30, port="eth20")
    c["outside"] = rig.add_client(40, port="eth21")
    c["outside"].add_address("10.99.0.40")
    c["leaver"] = rig.add_client(50, port="eth22")
    wired = c["eth1"]
    rig.write("/tmp/dhcp.leases", "".join([
        f"{EXPIRY} {wired.mac} {wired.ip} desk 01:{wired.mac} 1\n",
        f"{EXPIRY} {c['wlan0'].mac} {c['wlan0'].ip} * *\n",
        f"{EXPIRY} 02:99:99:99:99:99 {c['wlan1'].ip} byaddress * 6\n",
        "this line is not a lease\n",
        f"{EXPIRY} {c['wlan2'].mac}\n",
        f"{EXPIRY} {c['wlan2'].mac} {c['wlan2'].ip} tablet-one * 4\n",
    ]))
    for client in c.values():
        rig.learn(client)
    rig.neigh("192.168.0.31", c["multi"].mac)           # same MAC, an address nobody has
    rig.neigh("10.99.0.40", c["outside"].mac, dev="br-lan")
    rig.start_ubusd()
    rig.start_daemon()
    rig.c = c
    return rig


def wait_listed(rig, want):
    """Waits until every (ip -> expected fields) of want is in the "get" reply."""
    def check():
        got = rig.clients_by_ip()
        ok = all(ip in got and all(got[ip][k] == v for k, v in fields.items())
                 for ip, fields in want.items())
        return got if ok else None
    return lanrig.wait_for(check, timeout=40, what=f"clients {sorted(want)}")


def test_answering_clients_are_listed_with_attachment_and_guest(lan):
    want = {lan.c[port].ip: {"mac": mac_text(lan.c[port].mac), "wire_type": w, "guest": g}
            for port, (w, g) in PORTS.items()}
    got = wait_listed(lan, want)
    for entry in got.values():
        assert set(entry) == {"hostname", "ip", "mac", "wire_type", "guest", "device_type"}


def test_names_and_device_types_come_from_the_lease_file(lan):
    c = lan.c
    got = wait_listed(lan, {
        c["eth1"].ip: {"hostname": "desk", "device_type": "pc"},
        c["wlan1"].ip: {"hostname": "byaddress", "device_type": "unknown"},  # by address; type only by MAC
        c["wlan2"].ip: {"hostname": "tablet-one", "device_type": "tablet"},
        c["wlan0"].ip: {"hostname": "network device"},                      # "*" never names
        c["leaver"].ip: {"hostname": "network device", "device_type": "unknown"},
    })
    assert got[c["wlan3"].ip]["hostname"] == "network device"


def test_mac_with_two_addresses_keeps_only_the_answering_one(lan):
    multi = lan.c["multi"]
    got = wait_listed(lan, {multi.ip: {"mac": mac_text(multi.mac)}})
    assert "192.168.0.31" not in got
    assert "192.168.0.31" not in lan.slots()


def test_neighbours_outside_the_lan_prefix_are_ignored(lan):
    outside = lan.c["outside"]
    got = wait_listed(lan, {outside.ip: {}})
    assert "10.99.0.40" not in got
    assert "10.99.0.40" not in lan.slots()


def test_client_that_stops_answering_disappears_and_its_slot_is_cleared(lan):
    leaver = lan.c["leaver"]
    wait_listed(lan, {leaver.ip: {}})
    slot = lanrig.wait_for(lambda: lan.slots().get(leaver.ip), what="leaver's slot")
    assert slot == {"mac": leaver.mac.lower().replace(":", "-"), "ip": leaver.ip, "active": "1"}
    # The kernel keeps a neighbour entry for it: only the daemon's own probe can tell.
    leaver.silence()
    lan.neigh(leaver.ip, leaver.mac, state="permanent")
    lanrig.wait_for(lambda: leaver.ip not in lan.clients_by_ip(), timeout=40, what="leaver gone")
    assert leaver.ip not in lan.slots()
    assert leaver.mac in lan.sh(f"ip neigh show {leaver.ip}").stdout
    # The others stay.
    assert lan.c["eth1"].ip in lan.clients_by_ip()
    leaver.answer()
    wait_listed(lan, {leaver.ip: {}})


def test_get_guest_checks(lan):
    c = lan.c
    wait_listed(lan, {c["eth1"].ip: {"wire_type": "wired"}, c["wlan0-1"].ip: {"guest": "GUEST"}})
    ipv6 = lambda ip: {"request_type": 2, "ipv6_byte1": 0, "ipv6_byte2": 0, "ipv6_byte3": 0,
                       "ipv6_byte4": inet_int(ip)}
    cases = [
        ({"request_type": 1, "ipv4_addr": inet_int(c["eth1"].ip)}, 0),
        ({"request_type": 1, "ipv4_addr": inet_int(c["wlan0-1"].ip)}, 1),
        ({"request_type": 1, "ipv4_addr": inet_int("192.168.0.222")}, 2),
        (ipv6(c["wlan0"].ip), 0),
        (ipv6(c["wlan0-1"].ip), 1),
        (ipv6("192.168.0.223"), 2),
    ]
    for args, code in cases:
        r = lan.call_wire("get", args)
        assert r == {"status": 0, "replies": [[["guest", 7, code]]]}, args


@pytest.mark.parametrize("args", [
    {}, {"ipv4_addr": 5}, {"request_type": 1}, {"request_type": 3}, {"request_type": -1},
    {"request_type": 2, "ipv6_byte4": 5}, {"request_type": "0"}, {"request_type": 1, "ipv4_addr": "192.168.0.10"},
])
def test_get_without_usable_arguments_is_refused_as_an_invalid_argument(lan, args):
    # No reply, as before, and a status that says so: silence is no answer.
    assert lan.call_wire("get", args) == {"status": UBUS_STATUS_INVALID_ARGUMENT, "replies": []}
    r = lan.ubus_raw("call", "client_mgmt", "get", lanrig.json.dumps(args))
    assert r.returncode != 0 and "Invalid argument" in r.stderr


def test_clients_lists_the_same_rows_as_get_in_a_named_array(lan):
    wait_listed(lan, {lan.c["eth1"].ip: {"hostname": "desk"}})
    tables = lan.call_wire("clients", {})
    assert tables["status"] == 0 and len(tables["replies"]) == 1
    [(name, btype, rows)] = tables["replies"][0]
    assert (name, btype) == ("clients", 1) and rows
    assert all(row_name == "" and row_type == 2 for row_name, row_type, _ in rows)
    assert all([(k, t) for k, t, _ in fields] == [("hostname", 3), ("ip", 3), ("mac", 3), ("wire_type", 3),
                                                  ("guest", 3), ("device_type", 3)] for _, _, fields in rows)

    def same():
        r = lan.ubus_raw("call", "client_mgmt", "clients")
        # What the ubus CLI prints is JSON as it stands (no unnamed tables in a table).
        named = lanrig.json.loads(r.stdout)
        return list(named) == ["clients"] and named["clients"] == lan.call("get", {"request_type": 0})
    lanrig.wait_for(same, timeout=20, what="clients equal to get's rows")


def test_get_lists_every_client_as_an_unnamed_table(lan):
    r = lan.call_wire("get", {"request_type": 0})
    assert r["status"] == 0 and len(r["replies"]) == 1
    tables = r["replies"][0]
    assert tables and all(name == "" and btype == 2 for name, btype, _ in tables)
    keys = [[(k, t) for k, t, _ in fields] for _, _, fields in tables]
    assert all(k == [("hostname", 3), ("ip", 3), ("mac", 3), ("wire_type", 3), ("guest", 3),
                     ("device_type", 3)] for k in keys)


def test_get_arp_lists_the_kernels_ipv4_neighbours(lan):
    lan.neigh("192.168.0.98", "02:00:00:00:00:98", state="noarp")
    lan.neigh("fd00::5", "02:00:00:00:00:97")
    lan.sh("busybox ping -c1 -W1 192.168.0.97", check=False)  # an entry without link-layer address
    listed = lan.call("get_ARP")
    assert isinstance(listed, list)
    by_ip = {e["ip"]: e["mac"] for e in listed}
    for client in lan.c.values():
        assert by_ip.get(client.ip) == mac_text(client.mac)
    assert by_ip.get("10.99.0.40") == mac_text(lan.c["outside"].mac)
    assert "192.168.0.98" not in by_ip
    assert "192.168.0.97" not in by_ip
    assert not any(":" in ip for ip in by_ip)
    # The same table as the kernel's: every IPv4 entry with an address and not no-ARP
    # (name queries may add an entry meanwhile, hence the two snapshots).
    before = kernel_neighbours(lan)
    again = {e["ip"]: e["mac"] for e in lan.call("get_ARP")}
    after = kernel_neighbours(lan)
    assert all(after.get(ip) == mac for ip, mac in again.items())
    assert all(ip in again for ip in before if ip in after)


def kernel_neighbours(lan):
    kernel = {}
    for line in lan.sh("ip -4 neigh show").stdout.splitlines():
        f = line.split()
        if "lladdr" in f and "NOARP" not in f:
            kernel[f[0]] = mac_text(f[f.index("lladdr") + 1])
    return kernel


def test_report_neigh_stores_a_pair_that_is_then_verified(lan):
    multi = lan.c["multi"]
    multi.add_address("192.168.0.32")
    r = lan.call("update", {"report_neigh": f"{multi.mac}   192.168.0.32"})
    assert r is None  # no reply without print_neigh
    slot = lan.slots().get("192.168.0.32")
    assert slot is not None and slot["mac"] == multi.mac.lower().replace(":", "-")
    # The next cycle checks the remembered pair with ARP and keeps it as a client.
    wait_listed(lan, {"192.168.0.32": {"mac": mac_text(multi.mac)}})
    assert lan.slots()["192.168.0.32"]["active"] == "1"


@pytest.mark.parametrize("text", [
    "02:4c:00:00:00:33",                        # no space
    "zz:4c:00:00:00:33 192.168.0.33",           # not a MAC
    "02:4c:00:00:00:33 0.0.0.0",                # address 0
    "02:4c:00:00:00:33 not-an-address",
    "02:4c:00:00 192.168.0.33",                 # short MAC
    "02:4c:00:00:00:33 192.168.0.33" + "x" * 5000,  # long text: cut, address unusable
], ids=["no-space", "bad-mac", "zero-address", "bad-address", "short-mac", "long-text"])
def test_report_neigh_refuses_malformed_texts(lan, text):
    before = lan.slots()
    # Refused with the rest of the call: print_neigh sends nothing either.
    assert lan.call_wire("update", {"report_neigh": text, "print_neigh": 1}) == {
        "status": UBUS_STATUS_INVALID_ARGUMENT, "replies": []}
    after = lan.slots()
    assert set(after) <= set(before)
    assert lan.daemon_alive()


def test_update_arguments_without_reply(lan):
    for args in ({"delay": 100}, {"print_neigh": 0}, {"unknown": 1}):
        r = lan.ubus_raw("call", "client_mgmt", "update", lanrig.json.dumps(args))
        assert (r.returncode, r.stdout) == (0, ""), args
    # An argument of the wrong type or out of range is refused, not taken for absent.
    for args in ({"interval": "fast"}, {"delay": -1}, {"print_neigh": "1"}, {"delay": 100, "interval": 0}):
        assert lan.call_wire("update", args) == {"status": UBUS_STATUS_INVALID_ARGUMENT, "replies": []}, args
    assert "client_mgmt: delay -1 refused: it must be 0 ms or more.\n" in lan.output("lanclientd")
    # Not JSON at all: the CLI refuses it, the daemon is not disturbed.
    assert lan.ubus_raw("call", "client_mgmt", "update", "{nope").returncode != 0
    assert lan.daemon_alive()
    assert lan.c["eth1"].ip in lan.clients_by_ip()


def test_lan_update_rereads_the_lan_address(lan):
    network = lan.read("/etc/config/network")
    lan.write("/etc/config/network", network.replace("192.168.0.1", "192.168.7.1"))
    assert lan.call("lan_update") is None
    lanrig.wait_for(lambda: not lan.clients_by_ip(), timeout=40, what="no LAN clients left")
    # Remembered pairs outside the new prefix are dropped as well.
    assert not lan.slots()
    lan.write("/etc/config/network", network)
    lan.call("lan_update")
    wait_listed(lan, {lan.c["eth1"].ip: {"wire_type": "wired"}, lan.c["multi"].ip: {}})


def test_longer_interval_pauses_the_refresh_loop(lan):
    # Runs last: the loop then sleeps 30 s between cycles.
    lan.call("update", {"interval": 30000})
    time.sleep(6)  # let a cycle already under way finish
    leaver = lan.c["leaver"]
    assert leaver.ip in lan.clients_by_ip()
    leaver.silence()
    time.sleep(8)
    assert leaver.ip in lan.clients_by_ip()
