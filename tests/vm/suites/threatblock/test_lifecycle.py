"""Load and unload of threatblock: unload with rules and log entries
present, loads that fail undo every step, a reload starts empty; and the
aging timer at work."""
import socket
import time

import pytest

import tbnet
import vmkmod

N = tbnet.Net


def unit_open(unit):
    try:
        socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, unit).close()
        return True
    except OSError:
        return False


def test_unload_with_rules_then_failed_loads_then_reload(net, chan):
    assert chan.add(dst=N.SERVER4[1], cat=0x1, text=b"gone") == 0
    assert chan.add(dst=N.SERVER4[2], aging=0xFFFF) == 0
    tbnet.command("block_rule", "s")
    assert not net.tcp(N.SERVER4[1], timeout=tbnet.BLOCK_WAIT)
    chan.close()

    log = vmkmod.KernelLog()
    assert vmkmod.rmmod("threatblock").returncode == 0
    assert not tbnet.PROC.exists()
    assert not unit_open(tbnet.UNIT), "the rule channel went with the module"
    assert net.tcp(N.SERVER4[1]), "no hook left behind"
    # decouple's slot is empty again: nothing else may hold it
    assert vmkmod.rmmod("blockhooks").returncode == 0
    assert vmkmod.insmod(vmkmod.module_path("blockhooks")).returncode == 0

    # Debian's kernel has no netlink unit 37 (nor -1); unit 0 belongs to
    # rtnetlink. Each refusal names the unit and the kernel's limit.
    for unit, why, errtext in ((37, "this kernel has units 0 to 31 (MAX_LINKS 32)", "Invalid param"),
                               (-1, "this kernel has units 0 to 31 (MAX_LINKS 32)", "Invalid param"),
                               (0, "taken by another protocol, or out of memory (units 0 to 31, MAX_LINKS 32)",
                                "Device or resource busy")):
        r = vmkmod.insmod(vmkmod.module_path("threatblock"), f"netlink_unit={unit}")
        assert r.returncode != 0 and errtext in r.stderr, r.stderr
        assert f"netlink_unit={unit}: {why}" in log.text()
        assert not vmkmod.loaded("threatblock")
        assert not tbnet.PROC.exists()
        assert net.tcp(N.SERVER4[1])
    assert log.text().count("create_netlink_sock for rule failed.") == 3

    # A receive slot held by someone else: the last load step fails and
    # every earlier one (pools, netlink, timer, /proc) is undone.
    assert vmkmod.insmod(vmkmod.testmod_path("tbslot")).returncode == 0
    try:
        r = vmkmod.insmod(vmkmod.module_path("threatblock"), f"netlink_unit={tbnet.UNIT}")
        assert r.returncode != 0
        assert not vmkmod.loaded("threatblock") and not tbnet.PROC.exists()
        assert not unit_open(tbnet.UNIT)
        assert "packet hook slots already in use" in log.text()
    finally:
        assert vmkmod.rmmod("tbslot").returncode == 0

    r = vmkmod.insmod(vmkmod.module_path("threatblock"), f"netlink_unit={tbnet.UNIT}")
    assert r.returncode == 0, r.stderr
    assert tbnet.rules() == [], "a reload starts with an empty table"
    assert (tbnet.PROC / "block_log").read_text().count("\n") == 1
    with tbnet.Channel() as c:
        assert c.add(dst=N.SERVER4[1], cat=0x1000) == 0
    assert not net.tcp(N.SERVER4[1], timeout=tbnet.BLOCK_WAIT), "security switch back to on after reload"


def test_custom_lifetime_expires_by_the_aging_timer(chan):
    assert chan.add(dst="10.9.0.1", aging=1) == 0      # 100 ticks
    assert chan.add(dst="10.9.0.2", aging=0xFFFF) == 0
    assert chan.add(dst="10.9.0.3") == 0               # default: kept below 95 %
    assert {r[1]: r[6] for r in tbnet.rules()} == {"10.9.0.1": "1", "10.9.0.2": "0",
                                                  "10.9.0.3": "960"}
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and len(tbnet.rules()) == 3:
        time.sleep(0.2)
    assert sorted(r[1] for r in tbnet.rules()) == ["10.9.0.2", "10.9.0.3"]
