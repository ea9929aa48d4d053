"""A name learnt later over the network (here an mDNS answer) is a Reconnect:
the device moves to the head of the history, its times and its section's host
name follow, while its first access stays."""
import os
import sys

import pytest

import lanrig

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "names"))
from names_lan import Responders  # noqa: E402


@pytest.fixture
def rig(rig_factory):
    r = rig_factory()
    r.responders = Responders(r.ns)
    yield r
    r.responders.close()


def test_name_found_later_by_mdns_moves_the_device_to_the_head(rig):
    speaker = rig.add_client(21)
    quiet = rig.add_client(22)
    rig.responders.fake(speaker.ns, speaker.ip, mdns=b"kitchen-speaker")
    for c in (speaker, quiet):
        rig.learn(c)
    rig.start_ubusd()
    rig.start_daemon()
    mac, quiet_mac = lanrig.mac_text(speaker.mac), lanrig.mac_text(quiet.mac)
    # The first cycle only starts the query: both join without a name.
    first = rig.history_by_mac(1)
    assert first[mac]["hostname"] == first[quiet_mac]["hostname"] == "network device"
    section = lambda m: next(s for s in rig.history_sections() if s["mac"] == m.replace("-", ""))  # noqa: E731
    created = section(mac)["first_access_time"]

    named = lanrig.wait_for(lambda: rig.history()[0]["hostname"] == "kitchen-speaker" and rig.history()[0],
                            timeout=40, what="the name at the head")
    assert named["mac"] == mac and named["connect_status"] == 1
    assert lanrig.u32(named["access_time"]) > lanrig.u32(first[mac]["access_time"])
    assert rig.history_by_mac()[quiet_mac]["access_time"] == first[quiet_mac]["access_time"], "Keep Alive"
    lanrig.wait_for(lambda: section(mac)["hostname"] == "kitchen-speaker", timeout=10, what="the section's name")
    assert section(mac)["first_access_time"] == created
    assert int(section(mac)["access_time"]) == lanrig.u32(named["access_time"])
