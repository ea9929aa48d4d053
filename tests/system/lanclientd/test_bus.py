"""The daemon without a bus, and the bus going away under it."""
import signal
import time

import lanrig


def probes_keep_coming(client, timeout):
    start = client.rx_packets()
    lanrig.wait_for(lambda: client.rx_packets() > start, timeout=timeout, what="probes reaching the client")


def test_no_bus_daemon_at_start(rig_factory):
    rig = rig_factory()
    client = rig.add_client(10)
    rig.learn(client)
    rig.write("/tmp/dhcp.leases", "")
    rig.start_daemon()
    lanrig.wait_for(lambda: rig.output("lanclientd"), timeout=10, what="an error line")
    # The refresh loop runs while the daemon waits for the bus: its first
    # pause is the default 10 s.
    probes_keep_coming(client, timeout=25)
    assert rig.output("lanclientd") == "lanclientd: Failed to connect to ubus.\n"
    # A bounded wait (about 26 s, as after a lost bus), then an exit that a
    # supervisor sees and answers by starting the daemon again.
    assert rig.procs["lanclientd"].wait(timeout=60) == 1
    assert rig.output("lanclientd") == ("lanclientd: Failed to connect to ubus.\n"
                                        "lanclientd: ubus did not come up, exiting.\n")


def test_bus_daemon_that_comes_up_late_gets_the_object(rig_factory):
    rig = rig_factory()
    client = rig.add_client(10)
    rig.learn(client)
    rig.write("/tmp/dhcp.leases", "")
    rig.start_daemon()
    lanrig.wait_for(lambda: rig.output("lanclientd"), timeout=10, what="an error line")
    time.sleep(1)
    rig.start_ubusd()
    lanrig.wait_for(lambda: "client_mgmt" in rig.ubus_raw("list").stdout.split(), timeout=15,
                    what="client_mgmt published")
    lanrig.wait_for(lambda: client.ip in rig.clients_by_ip(), timeout=30, what="client listed")
    assert rig.daemon_alive()
    assert rig.output("lanclientd") == ("lanclientd: Failed to connect to ubus.\n"
                                        "lanclientd: connected to ubus.\n")


def test_bus_at_the_library_default_socket(rig_factory):
    """A bus daemon at today's OpenWrt default path, with nothing at the
    firmware's older /var/run/ubus.sock, is found all the same."""
    rig = rig_factory()
    client = rig.add_client(10)
    rig.learn(client)
    rig.write("/tmp/dhcp.leases", "")
    rig.start_ubusd(sock="/var/run/ubus/ubus.sock")
    assert not rig.exists(lanrig.BUS_SOCKET)
    rig.start_daemon()
    lanrig.wait_for(lambda: client.ip in rig.clients_by_ip(), timeout=30, what="client listed")
    assert rig.output("lanclientd") == ""


def test_bus_daemon_restart_brings_the_object_back(rig_factory):
    rig = rig_factory()
    client = rig.add_client(10)
    rig.learn(client)
    rig.write("/tmp/dhcp.leases", "")
    rig.start_ubusd()
    rig.start_daemon()
    lanrig.wait_for(lambda: client.ip in rig.clients_by_ip(), timeout=30, what="client listed")
    pid = rig.procs["lanclientd"].pid
    rig.stop("ubusd", signal.SIGKILL)
    time.sleep(2)
    assert rig.daemon_alive()
    probes_keep_coming(client, timeout=15)
    # A new bus: the same process publishes client_mgmt again, its table intact.
    rig.start_ubusd()
    lanrig.wait_for(lambda: "client_mgmt" in rig.ubus_raw("list").stdout.split(), timeout=15,
                    what="client_mgmt published again")
    assert client.ip in rig.clients_by_ip()
    assert rig.procs["lanclientd"].pid == pid and rig.daemon_alive()
    assert rig.output("lanclientd") == ("lanclientd: ubus connection lost, reconnecting.\n"
                                        "lanclientd: reconnected to ubus, client_mgmt published again.\n")


def test_bus_that_stays_away_ends_the_daemon(rig_factory):
    rig = rig_factory()
    rig.write("/tmp/dhcp.leases", "")
    rig.start_ubusd()
    rig.start_daemon()
    rig.stop("ubusd", signal.SIGKILL)
    # A bounded number of attempts (about 26 s), then an exit a supervisor sees.
    assert rig.procs["lanclientd"].wait(timeout=60) == 1
    assert rig.output("lanclientd") == ("lanclientd: ubus connection lost, reconnecting.\n"
                                        "lanclientd: ubus did not come back, exiting.\n")


def test_empty_table_and_an_object_that_is_already_published(rig_factory):
    rig = rig_factory()
    rig.write("/tmp/dhcp.leases", "")
    rig.start_ubusd()
    rig.start_daemon()
    # No client yet: "get" replies with an empty message.
    assert rig.call_wire("get", {"request_type": 0}) == {"status": 0, "replies": [[]]}
    # A second daemon cannot publish client_mgmt: it says so and exits with 0.
    second = rig.spawn("second", [lanrig.lanclientd_binary()])
    assert second.wait(timeout=20) == 0
    assert rig.output("second") == "lanclientd: Failed to publish object: Invalid argument\n"
    assert rig.daemon_alive()
    assert rig.call_wire("get", {"request_type": 0})["status"] == 0


def test_sigterm_ends_the_daemon(rig_factory):
    rig = rig_factory()
    rig.start_ubusd()
    rig.start_daemon()
    p = rig.procs["lanclientd"]
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=5) == -signal.SIGTERM
