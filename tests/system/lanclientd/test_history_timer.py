"""The status timer under "update": a new interval re-arms it at once, and a
delay given in the same call holds until it has fired."""
import time

import pytest

import lanrig
from test_history_events import section_of, wait_entry

LONG_MS = 60000


@pytest.fixture(scope="module")
def lan(rig_factory):
    rig = rig_factory()
    # Passes run only while the table holds someone: a client that stays all along.
    rig.stayer = rig.add_client(60)
    rig.leaver = rig.add_client(61)
    for c in (rig.stayer, rig.leaver):
        rig.learn(c)
    rig.start_ubusd()
    rig.start_daemon()
    for c in (rig.stayer, rig.leaver):
        wait_entry(rig, c, "online", lambda d: d["connect_status"] == 1, timeout=20)
    return rig


def leaves_the_table(rig, timeout=15):
    lanrig.wait_for(lambda: rig.leaver.ip not in rig.clients_by_ip(), timeout=timeout, what="leaver out of the table")


def marked_offline(rig, timeout):
    left = wait_entry(rig, rig.leaver, "leaver offline", lambda d: d["connect_status"] == 0, timeout=timeout)
    assert left["ip"] == "0.0.0.0"
    # The pass writes the file before the list can show the change.
    assert int(section_of(rig, rig.leaver)["leave_time"]) == lanrig.u32(left["access_time"])


def comes_back(rig):
    rig.leaver.answer()
    wait_entry(rig, rig.leaver, "leaver online", lambda d: d["connect_status"] == 1, timeout=15)


def test_a_shorter_interval_rearms_the_status_timer(lan):
    # The short delay fires first; the timer then goes back to the interval,
    # 60 s from now, whatever it was armed with before.
    lan.call("update", {"interval": LONG_MS, "delay": 100})
    time.sleep(0.5)
    lan.leaver.silence()
    lan.call("update", {"interval": 1000})
    lowered = time.monotonic()
    # The refresh loop drops the leaver, then the next pass, a second later and
    # not a minute later, marks it offline.
    leaves_the_table(lan)
    marked_offline(lan, timeout=5)
    assert time.monotonic() - lowered < 15
    comes_back(lan)


def test_a_delay_in_the_same_call_stands_until_it_fires(lan):
    first = section_of(lan, lan.leaver).get("leave_time")
    assert lan.call("update", {"delay": LONG_MS, "interval": 1000}) is None
    lan.leaver.silence()
    leaves_the_table(lan)
    time.sleep(3)  # three periods of the interval: none of them ran a pass
    assert lan.history_by_mac()[lanrig.mac_text(lan.leaver.mac)]["connect_status"] == 1
    assert section_of(lan, lan.leaver).get("leave_time") == first
    lan.call("update", {"delay": 200})
    marked_offline(lan, timeout=3)
    # After the delay the timer is back on the 1 s interval.
    comes_back(lan)
