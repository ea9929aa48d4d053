"""The wireless path the daemon relies on: stations associated to Debian's
hostapd over mac80211_hwsim are listed by the host iwinfo library's assoclist,
and leave the list when they go."""
import os
import re
import subprocess
import time
from pathlib import Path

import pytest

import vmwifi

TOOL = Path(os.environ.get("BUILD_DIR", "build")) / "bin" / "iwinfo_assoclist"
SSID, PSK = "vmrig-lan", "correct horse"


def assoclist(ifname):
    r = subprocess.run([str(TOOL), ifname], capture_output=True, text=True, check=False)
    stations = [l.split()[0] for l in r.stdout.splitlines() if not l.startswith("count=")]
    return r, stations


@pytest.fixture
def net():
    with vmwifi.WifiNet() as n:
        yield n


def wait_for_stations(ifname, expected, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and sorted(assoclist(ifname)[1]) != sorted(expected):
        time.sleep(0.2)
    return assoclist(ifname)


def test_associated_stations_listed_and_dropped(net):
    ap = net.start_ap(SSID, PSK)
    sta1 = net.add_station(SSID, PSK)
    sta2 = net.add_station(SSID, PSK)
    r, stations = wait_for_stations(ap.ifname, [sta1.mac, sta2.mac])
    assert r.returncode == 0, r.stderr
    # two entries: the walk steps by the entry size, not by a fixed 36 bytes
    assert sorted(stations) == sorted([sta1.mac, sta2.mac])
    assert re.search(r"^count=2 entry_size=176$", r.stdout, re.M), r.stdout
    for line in r.stdout.splitlines()[:2]:
        fields = dict(kv.split("=") for kv in line.split()[1:])
        assert fields.get("authorized", "1") == "1"   # printed by host builds only
        assert -100 < int(fields["signal"]) < 0
        assert int(fields["rx_packets"]) > 0
    # hostapd's own view agrees
    dump = subprocess.run(["iw", "dev", ap.ifname, "station", "dump"],
                          capture_output=True, text=True, check=True).stdout
    assert sorted(re.findall(r"^Station (\S+)", dump, re.M)) == sorted(stations)

    sta1.disconnect()
    r, stations = wait_for_stations(ap.ifname, [sta2.mac])
    assert r.returncode == 0 and stations == [sta2.mac] and "count=1" in r.stdout
    sta2.disconnect()
    r, stations = wait_for_stations(ap.ifname, [])
    assert r.returncode == 0 and stations == [] and "count=0" in r.stdout


def test_no_backend_for_non_wireless_or_foreign_interfaces(net):
    ap = net.start_ap(SSID, PSK)
    sta = net.add_station(SSID, PSK)
    subprocess.run(["ip", "link", "add", "vethw0", "type", "veth", "peer", "name", "vethw1"],
                   check=True)
    try:
        # lo, a veth, and the station's radio that now lives in another namespace
        for ifname in ("lo", "vethw0", sta.ifname):
            r, _ = assoclist(ifname)
            assert r.returncode == 1 and "No such wireless device" in r.stderr, ifname
        assert assoclist(ap.ifname)[1] == [sta.mac]
    finally:
        subprocess.run(["ip", "link", "del", "vethw0"], check=False)
