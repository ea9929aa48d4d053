"""Load and unload of portalhook and languard: in either order beside each
other, with state present; portalhook loads that fail at their last step
(no br-lan) or in the middle (socket options taken) undo every earlier
one; a reload starts empty."""
import itertools
from pathlib import Path

import brnet
import vmkmod

PORTAL_DIR = Path("/proc/portal_filter")


def rename_bridge(old, new):
    brnet.run("ip", "link", "set", old, "down")
    brnet.run("ip", "link", "set", old, "name", new)
    brnet.run("ip", "link", "set", new, "up")


def test_portalhook_without_br_lan_leaves_nothing_behind(lan):
    brnet.unload("portalhook")
    rename_bridge("br-lan", "br-other")
    try:
        r, log = brnet.load_portalhook()
        assert r.returncode != 0
        assert not vmkmod.loaded("portalhook")
        assert "Unable to get local_bridge." in log.text()
        assert not PORTAL_DIR.exists()
        assert brnet.getsockopt(266) == -92, "socket options unregistered"
        assert brnet.sockopt(266, lan.guest.mac.encode()) == -92
    finally:
        rename_bridge("br-other", "br-lan")
    r, _ = brnet.load_portalhook()
    assert r.returncode == 0, r.stderr
    assert brnet.PORTAL_PROC.read_text() == ""
    brnet.unload("portalhook")


def test_portalhook_with_its_socket_options_taken_undoes_its_proc_files(lan):
    brnet.unload("portalhook")
    assert vmkmod.insmod(vmkmod.testmod_path("vmtest_sockopts")).returncode == 0
    try:
        r, log = brnet.load_portalhook()
        assert r.returncode != 0
        assert "failed to register portalhook sockopts." in log.text()
        assert not vmkmod.loaded("portalhook") and not PORTAL_DIR.exists()
        assert brnet.sockopt(266, lan.guest.mac.encode()) == -13, "the holder's handler answers"
    finally:
        assert vmkmod.rmmod("vmtest_sockopts").returncode == 0
    r, _ = brnet.load_portalhook()
    assert r.returncode == 0, r.stderr
    assert brnet.getsockopt(266) == b""
    brnet.unload("portalhook")


def loaded_and_working(lan):
    """Both modules loaded: a port listed in each, checked with one client."""
    assert brnet.proc_write(brnet.PORTAL_PROC, b"wlan1-1\n") == 8
    assert brnet.proc_write(brnet.FILTER / "device_list", b"eth1\n") == 5
    assert brnet.allow("02:00:00:12:34:56") == 0
    lan.wired.set_address("192.168.50.20", brnet.ROUTER4)
    assert not lan.wired.connects(brnet.ROUTER4, 22, timeout=brnet.BLOCK_WAIT)
    assert lan.wired.connects(brnet.ROUTER4, 8080)


def test_load_and_unload_in_every_order(lan):
    brnet.unload("portalhook")
    for first, second in itertools.permutations(["portalhook", "languard"]):
        for name in (first, second):
            if not vmkmod.loaded(name):
                assert vmkmod.insmod(vmkmod.module_path(name)).returncode == 0, name
        assert (brnet.FILTER / "device_list").read_text() == "", "a reload starts empty"
        assert (brnet.FILTER / "local_access_flag").read_text() == "0"
        loaded_and_working(lan)
        assert vmkmod.rmmod(first).returncode == 0
        assert vmkmod.rmmod(second).returncode == 0
        assert not PORTAL_DIR.exists() and not brnet.FILTER.exists()
        assert brnet.sockopt(266, b"02:00:00:12:34:56") == -92
        # No hook left behind.
        assert lan.wired.connects(brnet.ROUTER4, 22)
    # The rig unloads languard at the end of the run.
    assert vmkmod.insmod(vmkmod.module_path("languard")).returncode == 0
