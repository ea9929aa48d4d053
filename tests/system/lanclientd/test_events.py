"""The bus events of client_mgmt seen with `ubus listen`: clients joining,
leaving and getting a name, history entries renamed, retyped and deleted,
and listeners that stop reading or go away while the events go on."""
import json
import signal
import time

import pytest

import lanrig

EXPIRY = int(time.time()) + 3600
# A full history (200 devices, none online): each newcomer evicts one.
FULL_HISTORY = "".join(f"\nconfig list\n\toption mac '0200000001{i:02X}'\n\toption hostname 'old{i}'\n"
                       f"\toption type 'phone'\n" for i in range(200))


def events(rig, name="listen"):
    """The events a listener has printed so far, as (event, fields)."""
    out = []
    for line in rig.output(name, "out").splitlines():
        line = line.strip()
        if line:
            [(event, fields)] = json.loads(line).items()
            out.append((event, fields))
    return out


def wait_event(rig, event, name="listen", after=0, **want):
    """Waits for an event whose fields include want; returns its index."""
    def find():
        for i, (e, fields) in enumerate(events(rig, name)[after:], start=after):
            if e == event and all(fields.get(k) == v for k, v in want.items()):
                return i + 1
        return None
    return lanrig.wait_for(find, timeout=30, what=f"{event} {want} from {name}") - 1


@pytest.fixture(scope="module")
def lan(rig_factory):
    rig = rig_factory(config={"/etc/config/history_list": FULL_HISTORY})
    rig.desk = rig.add_client(10, port="eth1")
    rig.phone = rig.add_client(11, port="wlan0")
    for c in (rig.desk, rig.phone):
        rig.learn(c)
    rig.start_ubusd()
    listen = [lanrig.platform_tool("ubus"), "-s", lanrig.BUS_SOCKET, "listen", "client_mgmt.*"]
    rig.spawn("listen", listen)
    # One that will stop reading, and one that will go away.
    rig.spawn("stalled", listen)
    rig.spawn("gone", listen)
    time.sleep(0.5)  # the listeners register before the daemon starts
    rig.start_daemon()
    return rig


def test_every_client_joins_with_its_fields(lan):
    desk = wait_event(lan, "client_mgmt.client", action="join", ip=lan.desk.ip)
    assert events(lan)[desk][1] == {"action": "join", "mac": lanrig.mac_text(lan.desk.mac), "ip": lan.desk.ip,
                                    "hostname": "network device", "wire_type": "wired", "guest": "NON_GUEST",
                                    "device_type": "unknown"}
    wait_event(lan, "client_mgmt.client", action="join", ip=lan.phone.ip, wire_type="2.4G")
    # The others heard the same.
    wait_event(lan, "client_mgmt.client", name="gone", action="join", ip=lan.phone.ip)


def test_devices_evicted_for_the_newcomers_are_deleted(lan):
    wait_event(lan, "client_mgmt.history", action="delete")
    lanrig.wait_for(lambda: len([e for e, _ in events(lan) if e == "client_mgmt.history"]) >= 2, timeout=30,
                    what="two evictions")
    evicted = [f for e, f in events(lan) if e == "client_mgmt.history"]
    assert len(evicted) == 2, evicted
    remembered = lan.history_by_mac()
    for f in evicted:
        assert f["action"] == "delete" and f["mac"].startswith("02-00-00-00-01-") and f["device_type"] == "phone"
        assert f["hostname"] == "old" + str(int(f["mac"][-2:], 16)) and f["mac"] not in remembered
    assert len(remembered) == 200


def test_a_listener_that_stalls_or_goes_holds_nothing_up(lan):
    lan.procs["stalled"].send_signal(signal.SIGSTOP)
    lan.stop("gone", signal.SIGKILL)
    seen = len(events(lan))
    # A name from the lease file: the next cycle renames the client.
    lan.write("/tmp/dhcp.leases", f"{EXPIRY} {lan.desk.mac} {lan.desk.ip} desk * 1\n")
    i = wait_event(lan, "client_mgmt.client", after=seen, action="rename", ip=lan.desk.ip)
    assert (events(lan)[i][1]["hostname"], events(lan)[i][1]["previous_hostname"]) == ("desk", "network device")
    # Leaving and coming back, with methods answered at once all along.
    lan.phone.silence()
    wait_event(lan, "client_mgmt.client", after=seen, action="leave", ip=lan.phone.ip, hostname="network device")
    lan.phone.answer()
    lan.learn(lan.phone)
    wait_event(lan, "client_mgmt.client", after=i, action="join", ip=lan.phone.ip)
    started = time.monotonic()
    assert lan.call("clients")["clients"]
    assert time.monotonic() - started < 5
    assert lan.daemon_alive()
    lan.procs["stalled"].send_signal(signal.SIGCONT)


def test_history_edits_are_events_and_no_change_is_none(lan):
    mac = lanrig.mac_text(lan.desk.mac)
    lanrig.wait_for(lambda: mac in lan.history_by_mac(1), timeout=30, what="desk in the history")
    node = lan.history_by_mac()[mac]
    seen = len(events(lan))
    assert lan.call("set_dev_nickname", {"nickname": "Anna's desk", "device_mac": mac}) == {"code": 0}
    assert lan.call("set_dev_nickname", {"nickname": "Anna's desk", "device_mac": mac}) == {"code": 0}
    assert lan.call("set_dev_type", {"device_type": "Printer", "device_mac": mac}) == {"code": 0}
    assert lan.call("remove_client_by_mac", {"device_mac": mac}) == {"result": "success"}
    wait_event(lan, "client_mgmt.history", after=seen, action="delete")
    history = [f for e, f in events(lan)[seen:] if e == "client_mgmt.history"]
    name, kind = node["hostname"], node["device_type"]
    assert history == [
        {"action": "rename", "mac": mac, "hostname": name, "nickname": "Anna's desk", "device_type": kind},
        {"action": "retype", "mac": mac, "hostname": name, "nickname": "Anna's desk", "device_type": "printer"},
        {"action": "delete", "mac": mac, "hostname": name, "nickname": "Anna's desk", "device_type": "printer"},
    ]
