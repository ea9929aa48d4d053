"""Calls and files that must not stall or stop the service: out-of-range
intervals, a long pause cut short, and lease or hook files that block, never end
or hold one enormous line."""
import json
import time

import pytest

import lanrig

EXPIRY = int(time.time()) + 3600
LEASES = "/tmp/dhcp.leases"
HOOKS = "/tmp/dhcp_hook.file"


@pytest.fixture(scope="module")
def lan(rig_factory):
    rig = rig_factory()
    rig.desk = rig.add_client(10)
    rig.leaver = rig.add_client(11)
    rig.leases = f"{EXPIRY} {rig.desk.mac} {rig.desk.ip} desk * 1\n"
    rig.write(LEASES, rig.leases)
    for c in (rig.desk, rig.leaver):
        rig.learn(c)
    rig.start_ubusd()
    rig.started = time.monotonic()
    rig.start_daemon()
    lanrig.wait_for(lambda: rig.clients_by_ip().get(rig.desk.ip, {}).get("hostname") == "desk",
                    what="desk listed with its lease name")
    return rig


def answers_at_once(rig):
    """Every method the table's readers use answers well inside its time-out."""
    for method, args in (("get", {"request_type": 0}), ("get_ARP", None), ("update", {"print_neigh": 1})):
        cmd = ["call", "client_mgmt", method] + ([json.dumps(args)] if args else [])
        r = rig.ubus_raw(*cmd, timeout=8)
        assert r.returncode == 0, (method, r.stderr)


def cycles_go_on(rig, line, client, more=2):
    """`line` is written (once: a line that repeats every cycle is folded), and
    `more` further cycles run: each one probes the client."""
    lanrig.wait_for(lambda: line in rig.output("lanclientd"), timeout=20, what=f"{line!r}")
    for _ in range(more):
        seen = client.rx_packets()
        lanrig.wait_for(lambda: client.rx_packets() > seen, timeout=20, what="another cycle probing the client")
    assert rig.output("lanclientd").count(line) == 1


def leaver_leaves_and_returns(rig, timeout):
    rig.leaver.silence()
    lanrig.wait_for(lambda: rig.leaver.ip not in rig.clients_by_ip(), timeout=timeout, what="leaver gone")
    rig.leaver.answer()
    lanrig.wait_for(lambda: rig.leaver.ip in rig.clients_by_ip(), timeout=timeout, what="leaver back")


@pytest.mark.parametrize("value", [0, -5000, -2147483648])
def test_out_of_range_interval_is_refused(lan, value):
    r = lan.ubus_raw("call", "client_mgmt", "update", json.dumps({"interval": value}), timeout=10)
    assert r.returncode != 0 and "Invalid argument" in r.stderr
    assert f"client_mgmt: interval {value} refused, kept 1000: it must be 1 ms or more.\n" in lan.output("lanclientd")
    answers_at_once(lan)


def test_refused_intervals_leave_the_period_as_it_was(lan):
    # Still a 1 s period: a leaving client is gone within a few cycles.
    leaver_leaves_and_returns(lan, timeout=15)


def test_a_shorter_interval_ends_a_long_pause(lan):
    lan.call("update", {"interval": 2147483647})
    # The loop's first pause (10 s) and the cycle under way end; the loop is then
    # in a pause of 24.8 days.
    time.sleep(max(6, lan.started + 16 - time.monotonic()))
    lan.leaver.silence()
    time.sleep(3)
    assert lan.leaver.ip in lan.clients_by_ip()  # no cycle runs
    lan.call("update", {"interval": 1000})
    lanrig.wait_for(lambda: lan.leaver.ip not in lan.clients_by_ip(), timeout=15, what="leaver gone")
    lan.leaver.answer()
    lanrig.wait_for(lambda: lan.leaver.ip in lan.clients_by_ip(), timeout=15, what="leaver back")


def odd_lease_file(rig, kind):
    rig.remove(LEASES)
    if kind == "fifo":
        rig.sh(f"mkfifo {LEASES}")
    elif kind == "dev-zero":
        rig.sh(f"ln -s /dev/zero {LEASES}")
    else:
        # The leaver's lease with a name of 3000 characters is skipped whole; a
        # lease padded to 8 MiB is cut by the file's bound and not read either.
        rig.write(LEASES, rig.leases + f"{EXPIRY} {rig.leaver.mac} {rig.leaver.ip} {'n' * 3000} * 2\n"
                  + f"{EXPIRY} {rig.leaver.mac}" + " " * (8 << 20) + f"{rig.leaver.ip} far * 2\n")


@pytest.mark.parametrize("kind,line", [
    ("fifo", "client_mgmt: dhcp.leases is not a regular file, not read.\n"),
    ("dev-zero", "client_mgmt: dhcp.leases is not a regular file, not read.\n"),
    ("long-line", "client_mgmt: dhcp.leases is too large, only its first 1 MiB or 4096 leases are read.\n"),
])
def test_odd_lease_file_neither_blocks_nor_swamps_the_service(lan, kind, line):
    odd_lease_file(lan, kind)
    try:
        cycles_go_on(lan, line, lan.desk)
        answers_at_once(lan)
        names = {ip: c["hostname"] for ip, c in lan.clients_by_ip().items()}
        if kind == "long-line":
            assert "client_mgmt: dhcp.leases has lines longer than 2048 characters, skipped.\n" \
                in lan.output("lanclientd")
            assert names == {lan.desk.ip: "desk", lan.leaver.ip: "network device"}
        else:
            assert set(names) == {lan.desk.ip, lan.leaver.ip}
    finally:
        lan.remove(LEASES)
        lan.write(LEASES, lan.leases)
    lanrig.wait_for(lambda: lan.clients_by_ip()[lan.desk.ip]["hostname"] == "desk", what="lease name back")


SYSMODE_AP = """
config sysmode 'sysmode'
	option mode 'ap'
"""


@pytest.mark.parametrize("kind", ["fifo", "too-large"])
def test_odd_hook_file_neither_blocks_nor_swamps_the_service(rig_factory, kind):
    rig = rig_factory(config={"/etc/config/sysmode": SYSMODE_AP})
    tv = rig.add_client(20)
    rig.learn(tv)
    if kind == "fifo":
        rig.sh(f"mkfifo {HOOKS}")
        line = "client_mgmt: /tmp/dhcp_hook.file is not a regular file, not read.\n"
    else:
        entry = {"mac": tv.mac, "ipaddr": tv.ip, "name": "hook-tv"}
        rig.write(HOOKS, json.dumps([entry] * 4000))
        line = "client_mgmt: /tmp/dhcp_hook.file is larger than 256 KiB, not read.\n"
    rig.start_ubusd()
    rig.start_daemon()
    cycles_go_on(rig, line, tv)
    answers_at_once(rig)
    assert rig.clients_by_ip()[tv.ip]["hostname"] == "network device"
    # A sound file again: read at the next cycle.
    rig.remove(HOOKS)
    rig.write(HOOKS, json.dumps([{"mac": tv.mac, "ipaddr": tv.ip, "name": "hook-tv"}]))
    lanrig.wait_for(lambda: rig.clients_by_ip()[tv.ip]["hostname"] == "hook-tv", what="hook name")
