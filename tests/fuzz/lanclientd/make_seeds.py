#!/usr/bin/python3
"""Writes the seed inputs of the lanclientd targets whose inputs are structured
descriptions (run from this directory).

lanclientd_neigh_walk: the target's header (LAN prefix, flags, sequence number
and port, associated mask, backend modes, filler) followed by a neighbour dump
as the kernel sends it: neighbour messages with their attributes, then the done
or an error message. Random bytes practically never make a message whose
lengths agree, an address inside the LAN or a MAC that one of the lists holds.

lanclientd_bridge_system: descriptions of sysfs trees and of the requests
behind them (see bridge_system_fuzz.cpp for the layout).

lanclientd_config_files: a router's configuration files, NUL-separated.

lanclientd_client_methods: a method selector and a blobmsg argument table.
"""
import os
import struct

SEQ, PORT = 0x1092, 0x4242
NEWNEIGH, DONE, ERROR = 28, 3, 2
REACHABLE, STALE, FAILED, NOARP = 0x02, 0x04, 0x20, 0x40


def pad(b):
    return b + b"\0" * (-len(b) % 4)


def attr(kind, payload):
    return pad(struct.pack("=HH", 4 + len(payload), kind) + payload)


def message(kind, body, seq=SEQ, port=PORT):
    return pad(struct.pack("=IHHII", 16 + len(body), kind, 0x2, seq, port) + body)


def neighbour(ip=None, mac=None, state=REACHABLE, family=2, ifindex=3):
    body = struct.pack("=BBHiHBB", family, 0, 0, ifindex, state, 0, 1)
    if ip is not None:
        body += attr(1, bytes(int(o) for o in ip.split(".")))
    if mac is not None:
        body += attr(2, bytes.fromhex(mac.replace(":", "")))
    return message(NEWNEIGH, body)


def header(prefix=24, first_reply=True, interfaces=2, associated=0xff, modes=0, filler=0):
    flags = (1 if first_reply else 0) | (interfaces - 1) << 1
    return bytes([prefix, flags]) + struct.pack("=II", SEQ, PORT) + bytes([associated, modes, filler])


LAN = [
    neighbour("192.168.1.20", "aa:bb:cc:dd:ee:01"),
    neighbour("192.168.1.21", "aa:bb:cc:dd:ee:02", STALE),
    # one MAC with two LAN addresses: probed, not listed
    neighbour("192.168.1.22", "aa:bb:cc:dd:ee:03"),
    neighbour("192.168.1.23", "aa:bb:cc:dd:ee:03"),
    neighbour("192.168.1.24", None, FAILED),
    neighbour("192.168.1.25", "aa:bb:cc:dd:ee:05", NOARP),
    neighbour("10.0.0.7", "aa:bb:cc:dd:ee:06"),
    neighbour(None, None, family=10),
]
SEEDS = {
    "lan_dump": header() + b"".join(LAN) + message(DONE, struct.pack("=i", 0)),
    # a station not on any list, lists that fail or end in half an entry
    "odd_lists": header(interfaces=4, associated=0x05, modes=0b11100100) + b"".join(LAN[:4])
    + message(DONE, struct.pack("=i", 0)),
    # more stations than the list holds ahead of the dump's own
    "full_lists": header(prefix=16, interfaces=3, filler=110) + b"".join(LAN),
    "error": header(first_reply=False) + LAN[0] + message(ERROR, struct.pack("=i", -16) + bytes(16)),
    # a reply of someone else's, and a last message longer than what remains
    "remnant": header() + LAN[0] + message(NEWNEIGH, bytes(12), seq=7) + LAN[1][:-6],
}


def interface(name, bridge=False, brforward=False, brif=False, brport=False, port_no_file=False, form=0,
              partial=False, port_no=0, records=0, ports=0, fdb_fails=False, port_list_fails=False, again=0,
              listed_ports=0):
    names = ["br-lan", "br0", "br1", "eth0", "eth1", "lan1", "wl0", "wl1"]
    flags = (bridge | brforward << 1 | brif << 2 | brport << 3 | port_no_file << 4 | form << 5
             | partial << 7)
    requests = fdb_fails | port_list_fails << 1 | again << 2 | listed_ports << 5
    return bytes([names.index(name), flags]) + struct.pack("<H", port_no) + bytes([records, ports, requests])


def system(interfaces, bridges_fail=False, bridges_unknown=False, bridges_listed=0, address=(0, 0), pool=b""):
    head = bytes([len(interfaces), bridges_fail << 7 | bridges_unknown << 6 | bridges_listed // 2]) + bytes(address)
    return head + b"".join(interfaces) + pool


BRIDGE_SEEDS = {
    # br-lan with two ports in sysfs, one of them numbered in hexadecimal as the
    # kernel writes it; a second bridge read through the requests; br-lan listed
    "two_bridges": system([
        interface("br-lan", bridge=True, brforward=True, brif=True, records=130, ports=0b000110, partial=True),
        interface("eth0", brport=True, port_no_file=True, form=1, port_no=1),
        interface("wl0", brport=True, port_no_file=True, form=0, port_no=2),
        interface("br0", bridge=True, again=2, listed_ports=3),
        interface("lan1", brport=True, port_no_file=True, form=3, port_no=3),
        interface("br1", bridge=True, fdb_fails=True),
    ], address=(0b10101011, 0), pool=b"\x10\x20\x30"),
    # no bridge directory anywhere: the bridges come from the index list
    "legacy_lists": system([
        interface("br0", records=64, listed_ports=7),
        interface("eth1", brport=True, port_no_file=True, form=2, port_no=8),
        interface("br1", records=3, port_list_fails=True),
    ], bridges_listed=70, address=(0b101, 0b100)),
    "failures": system([
        interface("br1", brif=True, ports=0x81),
        interface("eth0", brport=True),
    ], bridges_fail=True, address=(0xff, 0)),
}

NETWORK = """config interface 'loopback'
	option ipaddr '127.0.0.1'

config interface 'lan'
	option ifname 'eth0'
	option type 'bridge'
	option ipaddr '192.168.1.1'
	option netmask '255.255.255.0'
"""
WIRELESS = """config wifi-device 'wifi0'
	option band '2g'

config wifi-device 'wifi1'
	option band '5g'

config wifi-device 'wifi2'
	option band '5g_2'

config wifi-device 'wifi3'
	option band '6g'

config wifi-iface 'main_2g'
	option device 'wifi0'
	option ifname 'ath0'

config wifi-iface 'guest_5g'
	option device 'wifi1'
	option ifname 'ath1'
	option guest 'on'
	option enable 'on'

config wifi-iface 'iot_2g'
	option device 'wifi0'
	option ifname 'ath2'
	option iot '1'

config wifi-iface
	option device 'wifi3'
	option ifname 'ath6'
	option guest '1'
	option enable 'off'
"""
HIVENET = """config mesh 'backhaul'
	option ifname 'mesh2g0'
	option guest '1'

config mesh
	option ifname 'cfg5g1'
"""
PROFILE = """config wireless
	option wireless_iot_ifname_2g 'ath2'
	option wireless_iot_ifname_5g 'ath3'
	option wireless_iot_ifname_5g_2 'iot'
	option wireless_mesh_ifname_2g 'mesh2g'
	option wireless_mesh_ifname_5g 'mesh5g'
	option wireless_mesh_config_2g 'cfg2g'
	option wireless_mesh_config_5g 'cfg5g'
"""
ABSENT = "\x01"


def files(network=NETWORK, sysmode="config sysmode 'sysmode'\n\toption mode 'router'\n", wireless=WIRELESS,
          hivenet=HIVENET, dhcp="config dnsmasq\n\toption leasefile '/tmp/dhcp.leases'\n", profile=PROFILE,
          crontab="55 2 * * * lua -e 'require(\"luci.sys.config\").saveconfig()' \n"):
    return "\0".join([network, sysmode, wireless, hivenet, dhcp, profile, crontab]).encode()


CONFIG_SEEDS = {
    "router": files(),
    # an access point without mesh or profile, odd masks, a crontab without the line
    "access_point": files(network=NETWORK.replace("255.255.255.0", "255.255.0.0x"),
                          sysmode="config sysmode 'sysmode'\n\toption mode 'ap'\n", hivenet=ABSENT,
                          profile=ABSENT, crontab="# " + "x" * 95 + " saveconfig\n"),
    "absent": files(network=ABSENT, sysmode=ABSENT, wireless=ABSENT, hivenet=ABSENT, dhcp=ABSENT,
                    profile=ABSENT, crontab=ABSENT),
    "broken": files(network="config interface 'lan'\n\toption ipaddr '10.0.0.1\n",
                    wireless="config wifi-iface\n\toption ifname 'a-name-of-19-chars-'\n"
                    "\tlist ifname 'ath9'\n", dhcp="config dnsmasq\n\toption leasefile '/a'\n"
                    "config dnsmasq 'b'\n\toption leasefile '/b'\n", crontab=""),
}

BLOBMSG_STRING, BLOBMSG_INT32 = 3, 5
METHODS = ["update", "get_ARP", "lan_update", "get", "get_hist_list", "get_hist_dev_list_info", "set_dev_type",
           "set_dev_nickname", "delete_offline_device", "remove_client_by_mac", "clients", "history"]


def blobmsg(kind, name, data):
    head = pad(struct.pack(">H", len(name)) + name.encode() + b"\0")
    length = 4 + len(head) + len(data)
    return pad(struct.pack(">I", 0x80000000 | kind << 24 | length) + head + data)


def text(name, value):
    return blobmsg(BLOBMSG_STRING, name, value.encode("latin-1") + b"\0")


def number(name, value):
    return blobmsg(BLOBMSG_INT32, name, struct.pack(">i", value))


def call(method, *args, dump_fails=False):
    return bytes([METHODS.index(method) + (len(METHODS) if dump_fails else 0)]) + b"".join(args)


METHOD_SEEDS = {
    "get_arp_failing": call("get_ARP", dump_fails=True),
    "hist_online": call("get_hist_list", number("request_type", 1)),
    "history_offline": call("history", number("request_type", 2)),
    "history_all": call("history"),
    "oui": call("get_hist_dev_list_info", text("device_oui", "02-00-00")),
    "set_type": call("set_dev_type", text("device_type", "PC"), text("device_mac", "02:00:00:00:00:0a")),
    "set_type_unknown": call("set_dev_type", text("device_type", "toaster"), text("device_mac", "02000000000B")),
    "set_nickname": call("set_dev_nickname", text("nickname", "caf\xc3\xa9"), text("device_mac", "02000000000b")),
    "set_nickname_bad": call("set_dev_nickname", text("nickname", "a\x01b"), text("device_mac", "02-00-00-00-00-0C")),
    "delete_offline": call("delete_offline_device", text("device_mac", "02-00-00-00-00-0A")),
    # not the exact text of the offline device: nothing is deleted
    "delete_offline_lower": call("delete_offline_device", text("device_mac", "02-00-00-00-00-0b")),
    "set_nickname_longest": call("set_dev_nickname", text("nickname", "n" * 64), text("device_mac", "02:00:00:00:00:0B")),
    "set_type_tablet": call("set_dev_type", text("device_type", "tablet"), text("device_mac", "AA-BB-CC-00-00-0D")),
    "remove": call("remove_client_by_mac", text("device_mac", "aa:bb:cc:00:00:0d")),
    "clients": call("clients"),
    "update_refused": call("update", number("interval", -5), number("delay", 100)),
}

for target, seeds in (("lanclientd_neigh_walk", SEEDS), ("lanclientd_bridge_system", BRIDGE_SEEDS),
                      ("lanclientd_config_files", CONFIG_SEEDS), ("lanclientd_client_methods", METHOD_SEEDS)):
    directory = os.path.join("seeds", target)
    os.makedirs(directory, exist_ok=True)
    for old in os.listdir(directory):
        # the first seeds of the client methods were written by hand
        if target != "lanclientd_client_methods" or old in seeds:
            os.remove(os.path.join(directory, old))
    for name, data in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)
