"""The six history methods of client_mgmt over the ubus CLI, with every error
reply and log line, on a history loaded from a hand-made file and a LAN where
some of those devices are present."""
import json
import re

import pytest

import lanrig

FILE = """
config list
	option mac '020000000A01'
	option hostname 'old-pc'
	option type 'pc'
	option nickname 'Office'

config list
	option mac '020000000A02'
	option hostname 'old-phone'
	option type 'phone'

config list
	option mac '0A1B2C000003'
	option hostname 'returning'
	option type 'tablet'
"""
SAVE = "lua [-e] [require(\"luci.sys.config\").saveconfig()]"


@pytest.fixture(scope="module")
def lan(rig_factory):
    rig = rig_factory(config={"/etc/config/history_list": FILE})
    rig.present = [rig.add_client(71, mac="0a:1b:2c:00:00:03"), rig.add_client(72, mac="0a:1b:2c:00:00:04"),
                   rig.add_client(73, mac="02:99:00:00:00:05")]
    for c in rig.present:
        rig.learn(c)
    rig.start_ubusd()
    rig.start_daemon()
    lanrig.wait_for(lambda: len(rig.history(1)) == 3, timeout=40, what="three devices online")
    return rig


def call(rig, method, args):
    r = rig.ubus_raw("call", "client_mgmt", method, args if isinstance(args, str) else json.dumps(args))
    assert r.returncode == 0, r.stderr
    return lanrig.parse_ubus_output(r.stdout)


def refused(rig, method, args):
    """A call the daemon refuses with UBUS_STATUS_INVALID_ARGUMENT, and no reply."""
    r = rig.call_wire(method, args if isinstance(args, dict) else {})
    assert r == {"status": 2, "replies": []}, (method, args, r)
    r = rig.ubus_raw("call", "client_mgmt", method, args if isinstance(args, str) else json.dumps(args))
    assert r.returncode != 0 and "Invalid argument" in r.stderr and r.stdout == "", (method, args)


def error_lines(rig, operation):
    return re.findall(rf"^\d{{4}}-\d\d-\d\d \d\d:\d\d:\d\d \| ubus_server:\d+ \| error \| {operation} \| (.*)$",
                      rig.output("lanclientd", "out"), re.M)


def last_error(rig, operation):
    lines = error_lines(rig, operation)
    return lines[-1] if lines else None


def test_lists_of_all_online_and_offline_devices(lan):
    full = lan.history(0)
    # The present devices first (in the order the pass met them), then the rest of
    # the file in reverse order.
    assert {d["mac"] for d in full[:3]} == {"02-99-00-00-00-05", "0A-1B-2C-00-00-04", "0A-1B-2C-00-00-03"}
    assert [d["mac"] for d in full[3:]] == ["02-00-00-00-0A-02", "02-00-00-00-0A-01"]
    assert list(full[0]) == ["hostname", "ip", "mac", "wire_type", "guest", "device_type", "nickname",
                             "access_time", "access_uptime", "connect_status"]
    online = lan.history(1)
    assert list(online[0]) == ["hostname", "ip", "mac", "wire_type", "guest", "device_type", "access_time",
                               "access_uptime", "connect_status", "nickname"]
    assert [d["connect_status"] for d in online] == [1, 1, 1]
    back = {d["mac"]: d for d in online}["0A-1B-2C-00-00-03"]
    assert (back["hostname"], back["ip"], back["wire_type"], back["device_type"]) == (
        "network device", "192.168.0.71", "wired", "unknown")
    offline = lan.history(2)
    # Loaded and not seen since: no address, no attachment, no times.
    assert offline == [
        {"hostname": "old-phone", "ip": "0.0.0.0", "mac": "02-00-00-00-0A-02", "wire_type": "UNKNOW",
         "guest": "UNKNOW", "device_type": "phone", "access_time": 0, "access_uptime": 0,
         "connect_status": 0, "nickname": ""},
        {"hostname": "old-pc", "ip": "0.0.0.0", "mac": "02-00-00-00-0A-01", "wire_type": "UNKNOW",
         "guest": "UNKNOW", "device_type": "pc", "access_time": 0, "access_uptime": 0,
         "connect_status": 0, "nickname": "Office"},
    ]
    refused(lan, "get_hist_list", {"request_type": 3})


def test_history_lists_the_same_devices_in_a_named_array(lan):
    for request_type in (0, 1, 2):
        def same():
            r = lan.ubus_raw("call", "client_mgmt", "history", json.dumps({"request_type": request_type}))
            named = json.loads(r.stdout)  # JSON as the CLI prints it
            return list(named) == ["devices"] and named["devices"] == lan.history(request_type)
        lanrig.wait_for(same, timeout=20, what=f"history {request_type} equal to get_hist_list's")
    # Without a request type: every device; rows are tables in the array "devices".
    r = lan.call_wire("history", {})
    assert r["status"] == 0 and [(n, t) for n, t, _ in r["replies"][0]] == [("devices", 1)]
    rows = r["replies"][0][0][2]
    assert len(rows) == len(lan.history(0)) and all(n == "" and t == 2 for n, t, _ in rows)
    assert [k for k, _, _ in rows[0][2]] == ["hostname", "ip", "mac", "wire_type", "guest", "device_type",
                                             "nickname", "access_time", "access_uptime", "connect_status"]
    assert json.loads(lan.ubus_raw("call", "client_mgmt", "history").stdout)["devices"] == lan.history(0)
    for args in ({"request_type": 3}, {"request_type": "1"}):
        refused(lan, "history", args)


def test_devices_of_one_vendor_that_are_online(lan):
    got = call(lan, "get_hist_dev_list_info", {"device_oui": "0A-1B-2C"})
    assert sorted(d["mac"] for d in got["dev_info_lst"]) == ["0A-1B-2C-00-00-03", "0A-1B-2C-00-00-04"]
    assert list(got["dev_info_lst"][0])[-2:] == ["connect_status", "nickname"]
    for oui in ("0a-1b-2c", "0A:1B:2C", "0A-1B-2", "02-00-00"):  # case, separators, too short, offline
        assert call(lan, "get_hist_dev_list_info", {"device_oui": oui}) == {"dev_info_lst": []}, oui


def test_arguments_missing_or_unparsable_are_refused_with_a_log_line(lan):
    cases = [
        ("get_hist_list", {"other": 1}, "history_list_get", "access list request type is NULL."),
        ("get_hist_list", {"request_type": "0"}, "history_list_get", "access list request type is NULL."),
        ("get_hist_dev_list_info", {"other": 1}, "history_dev_info_list_get", "access list request type is NULL."),
        ("set_dev_type", {"device_mac": "020000000A01"}, "device_type_set", "blog data is NULL."),
        ("set_dev_nickname", {"nickname": "x"}, "device_nickname_set", "blog data is NULL."),
        ("delete_offline_device", {"other": "x"}, "offline_device_delete", "blog data is NULL."),
        ("remove_client_by_mac", {"other": "x"}, "remove_device_by_mac", "blog data is NULL."),
    ]
    for method, args, operation, message in cases:
        before = len(error_lines(lan, operation))
        refused(lan, method, args)
        lanrig.wait_for(lambda: len(error_lines(lan, operation)) > before, timeout=5, what=f"{method} log")
        assert last_error(lan, operation) == message, method
    for method, operation in (("get_hist_list", "history_list_get"), ("set_dev_type", "device_type_set"),
                              ("remove_client_by_mac", "remove_device_by_mac")):
        refused(lan, method, "{}")
        lanrig.wait_for(lambda: last_error(lan, operation) == "Parse blog msg failed.", timeout=5,
                        what=f"{method} parse log")


def test_bad_values_reply_code_1(lan):
    cases = [
        ("set_dev_type", {"device_type": "pc", "device_mac": "02-00-00-00-0A"}, "device_type_set",
         "illeage mac address."),
        ("set_dev_type", {"device_type": "toaster", "device_mac": "020000000A01"}, "device_type_set",
         "illeage device type."),
        ("set_dev_nickname", {"nickname": "x", "device_mac": "02-00-00-00-0A-0G"}, "device_nickname_set",
         "illeage mac address."),
        ("set_dev_nickname", {"nickname": "", "device_mac": "020000000A01"}, "device_nickname_set",
         "illeage nickname."),
        ("set_dev_nickname", {"nickname": "n" * 65, "device_mac": "020000000A01"}, "device_nickname_set",
         "illeage nickname."),
        ("set_dev_nickname", {"nickname": "bell\u0007", "device_mac": "020000000A01"}, "device_nickname_set",
         "illeage nickname."),
        ("set_dev_nickname", {"nickname": "del\u007f", "device_mac": "020000000A01"}, "device_nickname_set",
         "illeage nickname."),
        ("delete_offline_device", {"device_mac": "02-00-00-00-0A-01-"}, "offline_device_delete",
         "illeage mac address."),
    ]
    for method, args, operation, message in cases:
        assert call(lan, method, args) == {"code": 1}, args
        assert last_error(lan, operation) == message, args
    assert lan.history_by_mac()["02-00-00-00-0A-01"]["nickname"] == "Office"
    assert lan.call_wire("set_dev_type", {"device_type": "pc", "device_mac": "1"})["replies"] == [[["code", 5, 1]]]


def test_set_type_any_mac_form_and_letter_case(lan):
    calls = len(lan.platform_calls())
    for mac, kind, code in (("0a1b2c000003", "PC", 0), ("0A:1B:2C-00:00:03", "Pc", 0),
                            ("02-99-00-00-00-06", "pc", 2)):
        assert call(lan, "set_dev_type", {"device_type": kind, "device_mac": mac}) == {"code": code}, mac
    assert lan.history_by_mac()["0A-1B-2C-00-00-03"]["device_type"] == "pc"
    # Only the first call changed something: one rewrite, one configuration save.
    assert lan.platform_calls()[calls:] == [SAVE]
    types = {s["mac"]: s["type"] for s in lan.history_sections()}
    assert types["0A1B2C000003"] == "pc" and types["020000000A02"] == "phone"
    assert all("access_time" not in s for s in lan.history_sections()), "a rewrite writes no times"
    # Later passes leave a type set by a user alone.
    lan.call("update", {})
    assert lan.history_by_mac()["0A-1B-2C-00-00-03"]["device_type"] == "pc"


def test_nickname_set_and_kept_in_the_file(lan):
    calls = len(lan.platform_calls())
    name = "Kid's \"tablet\" #2; \\o/"
    assert call(lan, "set_dev_nickname", {"nickname": name, "device_mac": "02:00:00:00:0a:02"}) == {"code": 0}
    assert call(lan, "set_dev_nickname", {"nickname": name, "device_mac": "020000000a02"}) == {"code": 0}
    assert call(lan, "set_dev_nickname", {"nickname": "x", "device_mac": "02-00-00-00-0B-02"}) == {"code": 2}
    assert lan.platform_calls()[calls:] == [SAVE]
    assert lan.history_by_mac()["02-00-00-00-0A-02"]["nickname"] == name
    rc, text = lan.uci_show()
    assert "history_list.@list[3].nickname='Kid'\\''s \"tablet\" #2; \\o/'\n" in text, text


def test_a_write_that_fails_changes_nothing_and_says_so(lan):
    calls = len(lan.platform_calls())
    before = lan.read("/etc/config/history_list")
    lan.sh("mount --bind /etc/config /etc/config && mount -o remount,bind,ro /etc/config")
    try:
        assert call(lan, "set_dev_nickname", {"nickname": "never", "device_mac": "020000000A01"}) == {"code": 3}
        assert call(lan, "set_dev_type", {"device_type": "printer", "device_mac": "020000000A01"}) == {"code": 3}
        assert call(lan, "delete_offline_device", {"device_mac": "02-00-00-00-0A-01"}) == {"code": 3}
        assert call(lan, "remove_client_by_mac", {"device_mac": "020000000A01"}) == {"result": "fail"}
    finally:
        lan.sh("umount /etc/config")
    assert lan.read("/etc/config/history_list") == before
    d = lan.history_by_mac()["02-00-00-00-0A-01"]
    assert (d["nickname"], d["device_type"]) == ("Office", "pc")
    assert lan.platform_calls()[calls:] == []
    assert "| history_list_mgmt:" in lan.output("lanclientd", "out")


def test_delete_offline_device_needs_the_reply_form_and_an_offline_device(lan):
    assert call(lan, "delete_offline_device", {"device_mac": "02:00:00:00:0A:01"}) == {"code": 0}
    assert "02-00-00-00-0A-01" in lan.history_by_mac()
    assert call(lan, "delete_offline_device", {"device_mac": "0A-1B-2C-00-00-04"}) == {"code": 0}  # online
    assert "0A-1B-2C-00-00-04" in lan.history_by_mac()
    assert call(lan, "delete_offline_device", {"device_mac": "02-00-00-00-0A-01"}) == {"code": 0}
    assert "02-00-00-00-0A-01" not in lan.history_by_mac()
    assert "020000000A01" not in [s["mac"] for s in lan.history_sections()]


def test_remove_client_by_mac_removes_even_an_online_device_which_then_comes_back(lan):
    out = lambda: lan.output("lanclientd", "out")  # noqa: E731
    # No status pass until the checks below are done: the next one would find
    # the online device again, and on a slow machine it may come between the
    # reply and the reading of the file.
    assert lan.call("update", {"delay": 600000}) is None
    assert call(lan, "remove_client_by_mac", {"device_mac": "0a:1b:2c:00:00:04"}) == {"result": "success"}
    assert "device_mac:0a:1b:2c:00:00:04\ndelete_specific_node_from_list success\n" in out()
    assert "0A1B2C000004" not in [s["mac"] for s in lan.history_sections()]
    assert call(lan, "remove_client_by_mac", {"device_mac": "0a1b2c0000"}) == {"result": "fail"}
    assert "device_mac:0a1b2c0000\n" in out() and last_error(lan, "remove_device_by_mac") == "illeage mac address."
    assert call(lan, "remove_client_by_mac", {"device_mac": "02-77-00-00-00-01"}) == {"result": "fail"}
    assert out().endswith("delete_specific_node_from_list fail\n")
    # The next pass finds it again: a New Access with a new section.
    assert "0A-1B-2C-00-00-04" not in lan.history_by_mac()
    lan.call("update", {"delay": 0})
    lanrig.wait_for(lambda: "0A-1B-2C-00-00-04" in lan.history_by_mac(1), timeout=20, what="back as new")
    s = [s for s in lan.history_sections() if s["mac"] == "0A1B2C000004"]
    assert len(s) == 1 and "first_access_time" in s[0]
