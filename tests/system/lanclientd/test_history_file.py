"""The history file across restarts of the daemon, and files it cannot use."""
import signal

import lanrig

PRESENT_MAC = "02:4c:00:00:00:3c"


def start(rig):
    rig.start_ubusd()
    rig.start_daemon()


def test_restart_loads_the_file_reversed_and_offline_until_seen(rig_factory):
    rig = rig_factory()
    stayer = rig.add_client(60, mac=PRESENT_MAC)
    rig.learn(stayer)
    start(rig)
    mac = lanrig.mac_text(PRESENT_MAC)
    lanrig.wait_for(lambda: mac in rig.history_by_mac(1), timeout=40, what="device online")
    assert rig.call("set_dev_nickname", {"nickname": "kept", "device_mac": mac}) == {"code": 0}
    rig.write("/etc/config/history_list", rig.read("/etc/config/history_list") +
              "\nconfig list\n\toption mac '020000000B01'\n\toption hostname 'b1'\n"
              "\nconfig list\n\toption mac '020000000B02'\n\toption hostname 'b2'\n\toption type 'Printer'\n")

    # Restarted with nobody answering: every device loaded, offline, reverse file order.
    rig.stop("lanclientd", signal.SIGKILL)
    stayer.silence()
    rig.sh("ip neigh flush dev br-lan")
    rig.start_daemon()
    got = rig.history(2)
    assert [(d["mac"], d["hostname"], d["device_type"], d["nickname"]) for d in got] == [
        ("02-00-00-00-0B-02", "b2", "printer", ""), ("02-00-00-00-0B-01", "b1", "other", ""),
        (mac, "network device", "unknown", "kept")]
    assert {(d["ip"], d["wire_type"], d["guest"], d["connect_status"], d["access_time"]) for d in got} == {
        ("0.0.0.0", "UNKNOW", "UNKNOW", 0, 0)}

    # Seen again: a Reconnect (not a New Access) with its attachment known again.
    stayer.answer()
    rig.learn(stayer)
    back = lanrig.wait_for(lambda: rig.history_by_mac(1).get(mac), timeout=40, what="device back")
    assert (back["wire_type"], back["guest"], back["nickname"]) == ("wired", "NON_GUEST", "kept")
    section = [s for s in rig.history_sections() if s["mac"] == mac.replace("-", "")]
    assert len(section) == 1 and "first_access_time" not in section[0], section


def test_a_file_uci_cannot_read_is_left_alone(rig_factory):
    broken = "config list\n\toption mac '020000000C01\n"
    rig = rig_factory(config={"/etc/config/history_list": broken})
    c = rig.add_client(61)
    rig.learn(c)
    start(rig)
    lanrig.wait_for(lambda: c.ip in rig.clients_by_ip(), timeout=40, what="client listed")
    lanrig.wait_for(lambda: "update config error." in rig.output("lanclientd", "out"), timeout=10,
                    what="the failed write logged")
    assert rig.daemon_alive()
    assert rig.read("/etc/config/history_list") == broken
    assert "lanclientd: history_list: " in rig.output("lanclientd")
    # The device is still tracked in memory.
    assert lanrig.mac_text(c.mac) in rig.history_by_mac(1)


def test_a_fresh_router_without_a_file_gets_an_empty_one_and_keeps_edits(rig_factory):
    # As after a user deleted the file, with the leftovers of killed writes beside it.
    rig = rig_factory(config={"/etc/config/history_list": None,
                              "/etc/config/.history_list.uci-Ab12Cd": "\nconfig list\n",
                              "/etc/config/.history_list.Qw34Er": "",
                              "/etc/config/.network.uci-Zx56Cv": ""})
    c = rig.add_client(62)
    rig.learn(c)
    start(rig)
    assert "lanclientd: history_list: missing, created empty" in rig.output("lanclientd")
    lanrig.wait_for(lambda: lanrig.mac_text(c.mac) in rig.history_by_mac(1), timeout=40, what="device online")
    assert rig.call("set_dev_nickname", {"nickname": "n", "device_mac": c.mac}) == {"code": 0}
    sections = rig.history_sections()
    assert [(s["mac"], s.get("nickname")) for s in sections] == [(c.mac.replace(":", "").upper(), "n")]
    assert not rig.exists("/etc/config/.history_list.uci-Ab12Cd")
    assert not rig.exists("/etc/config/.history_list.Qw34Er")
    assert rig.exists("/etc/config/.network.uci-Zx56Cv")
    assert "Entry not found" not in rig.output("lanclientd")


def test_fifos_at_the_history_and_crontab_paths_stall_nothing(rig_factory):
    rig = rig_factory(config={"/etc/config/history_list": None, "/etc/crontabs/root": None})
    rig.sh("mkfifo /etc/config/history_list /etc/crontabs/root")
    c = rig.add_client(63)
    rig.learn(c)
    start(rig)  # client_mgmt is published
    lanrig.wait_for(lambda: lanrig.mac_text(c.mac) in rig.history_by_mac(1), timeout=40, what="device online")
    assert rig.call("set_dev_nickname", {"nickname": "n", "device_mac": c.mac}) == {"code": 3}
    assert "lanclientd: history_list: not a regular file" in rig.output("lanclientd")
    # A FIFO put there while the daemon runs: every method still answers.
    rig.sh("rm /etc/config/history_list && : >/etc/config/history_list")
    assert rig.call("set_dev_nickname", {"nickname": "m", "device_mac": c.mac}) == {"code": 0}
    rig.sh("rm /etc/config/history_list && mkfifo /etc/config/history_list")
    assert rig.call("set_dev_type", {"device_type": "pc", "device_mac": c.mac}) == {"code": 3}
    assert rig.call("remove_client_by_mac", {"device_mac": c.mac}) == {"result": "fail"}
    assert rig.call("get_ARP") is not None
    # No line was appended to the FIFO crontab (and cron not restarted for it).
    assert not [line for line in rig.platform_calls() if "cron" in line]
    assert rig.daemon_alive()


def test_a_crontab_that_mentions_saveconfig_is_left_alone(rig_factory):
    crontab = "# 0 3 * * * saveconfig is done by hand here\n"
    rig = rig_factory(config={"/etc/crontabs/root": crontab})
    start(rig)
    assert rig.read("/etc/crontabs/root") == crontab
    assert rig.platform_calls() == []
