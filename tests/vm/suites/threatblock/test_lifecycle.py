"""Load and unload of threatblock: unload with rules and log entries
present, loads that fail undo every step, and a reload starts empty."""
import socket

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
    assert not net.tcp(N.SERVER4[1], timeout=0.3)
    chan.close()

    log = vmkmod.KernelLog()
    assert vmkmod.rmmod("threatblock").returncode == 0
    assert not tbnet.PROC.exists()
    assert not unit_open(tbnet.UNIT), "the rule channel went with the module"
    assert net.tcp(N.SERVER4[1]), "no hook left behind"
    # decouple's slot is empty again: nothing else may hold it
    assert vmkmod.rmmod("blockhooks").returncode == 0
    assert vmkmod.insmod(vmkmod.module_path("blockhooks")).returncode == 0

    # Debian's kernel has no netlink unit 37; unit 0 belongs to rtnetlink.
    for unit in (37, 0):
        r = vmkmod.insmod(vmkmod.module_path("threatblock"), f"netlink_unit={unit}")
        assert r.returncode != 0
        assert not vmkmod.loaded("threatblock")
        assert not tbnet.PROC.exists()
        assert net.tcp(N.SERVER4[1])
    assert log.text().count("create_netlink_sock for rule failed.") == 2

    r = vmkmod.insmod(vmkmod.module_path("threatblock"), f"netlink_unit={tbnet.UNIT}")
    assert r.returncode == 0, r.stderr
    assert tbnet.rules() == [], "a reload starts with an empty table"
    assert (tbnet.PROC / "block_log").read_text().count("\n") == 1
    with tbnet.Channel() as c:
        assert c.add(dst=N.SERVER4[1], cat=0x1000) == 0
    assert not net.tcp(N.SERVER4[1], timeout=0.3), "security switch back to on after reload"
