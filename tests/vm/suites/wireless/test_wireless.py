"""The wireless path the daemon relies on: a station associated to Debian's
hostapd over mac80211_hwsim is listed by the host iwinfo library's assoclist,
and leaves the list when it goes."""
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


def test_associated_station_listed_and_dropped(net):
    ap = net.start_ap(SSID, PSK)
    sta = net.add_station(SSID, PSK)
    r, stations = assoclist(ap.ifname)
    assert r.returncode == 0, r.stderr
    assert stations == [sta.mac]
    assert re.search(r"^count=1 entry_size=176$", r.stdout, re.M), r.stdout
    line = r.stdout.splitlines()[0]
    fields = dict(kv.split("=") for kv in line.split()[1:])
    assert fields.get("authorized", "1") == "1"   # printed by host builds only
    assert -100 < int(fields["signal"]) < 0
    assert int(fields["rx_packets"]) > 0
    # hostapd's own view agrees
    dump = subprocess.run(["iw", "dev", ap.ifname, "station", "dump"],
                          capture_output=True, text=True, check=True).stdout
    assert re.findall(r"^Station (\S+)", dump, re.M) == [sta.mac]

    sta.disconnect()
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and assoclist(ap.ifname)[1]:
        time.sleep(0.2)
    r, stations = assoclist(ap.ifname)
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
