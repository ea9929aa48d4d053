"""lanclientd names its clients from NetBIOS and mDNS answers: real nmbd and
avahi-daemon in client namespaces, and fake_responder.py where a responder
must count queries or send names no real one sends."""
import glob
import os
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lanclientd"))
sys.path.insert(0, os.path.join(HERE, ".."))
import lanrig  # noqa: E402
from clock_shift import faketime_sanitizer_env, offset_text  # noqa: E402
from names_lan import Responders, query_counts  # noqa: E402

FAKETIME_LIB = (glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1") or ["libfaketimeMT.so.1"])[0]


@pytest.fixture
def lan(tmp_path):
    for path in (lanrig.lanclientd_binary(), lanrig.platform_tool("ubusd")):
        if not os.path.exists(path):
            pytest.fail(f"{path} is missing: run make build")
    rig = lanrig.Rig(str(tmp_path))
    rig.responders = Responders(rig.ns)
    try:
        rig.start_ubusd()
        yield rig
    finally:
        rig.responders.close()
        rig.close()


CLOCK_FILE = "/tmp/names-clock"  # inside the daemon's sandbox


def start_daemon(rig, shifted_clock=False):
    """lanclientd with a 1 s period; with shifted_clock its clock runs ahead by
    the offset written to CLOCK_FILE (libfaketime), see shift_clock()."""
    cmd = [lanrig.lanclientd_binary()]
    if shifted_clock:
        shift_clock(rig, 0)
        cmd = ["env", "-u", "FAKETIME", "LD_PRELOAD=" + FAKETIME_LIB, "FAKETIME_TIMESTAMP_FILE=" + CLOCK_FILE,
               "FAKETIME_NO_CACHE=1"] + [f"{k}={v}" for k, v in faketime_sanitizer_env().items()] + cmd
    rig.spawn("lanclientd", cmd)
    lanrig.wait_for(lambda: "client_mgmt" in rig.ubus_raw("list").stdout.split(),
                    timeout=20, what="client_mgmt on the bus")
    rig.call("update", {"interval": 1000})


def shift_clock(rig, seconds):
    rig.write(CLOCK_FILE, offset_text(seconds))


def hostnames(rig):
    return {ip: c["hostname"] for ip, c in rig.clients_by_ip().items()}


def wait_names(rig, want, timeout=30):
    """Waits until "get" shows the wanted names; returns, per client, the
    names it showed on the way, in order."""
    seen = {ip: [] for ip in want}

    def arrived():
        have = hostnames(rig)
        for ip, names in seen.items():
            if have.get(ip) is not None and names[-1:] != [have[ip]]:
                names.append(have[ip])
        return all(have.get(ip) == n for ip, n in want.items())

    lanrig.wait_for(arrived, timeout=timeout, what=f"names {want}, seen {seen}")
    return seen


def test_netbios_and_mdns_names_from_real_responders(lan):
    smb = lan.add_client(20)
    speaker = lan.add_client(21)
    lan.responders.nmbd(smb.ns, smb.ip, "OFFICE-PC")
    lan.responders.avahi(speaker.ns, "kitchen-speaker")
    for c in (smb, speaker):
        lan.learn(c)
    start_daemon(lan)
    seen = wait_names(lan, {smb.ip: "OFFICE-PC", speaker.ip: "kitchen-speaker"})
    # The cycle that first sees a client only starts its query.
    assert seen == {smb.ip: ["network device", "OFFICE-PC"],
                    speaker.ip: ["network device", "kitchen-speaker"]}


def test_silent_client_is_network_device_and_left_alone_after_five_failures(lan):
    quiet = lan.add_client(30)
    log = lan.responders.fake(quiet.ns, quiet.ip)
    lan.learn(quiet)
    start_daemon(lan)
    seen = set()

    def five_failed_queries():
        seen.add(hostnames(lan).get(quiet.ip))
        # Each failed query asks both ways twice.
        return query_counts(log) == (10, 10)

    lanrig.wait_for(five_failed_queries, timeout=60, what=f"five failed queries, {query_counts(log)}")
    time.sleep(5)  # five more refresh cycles
    assert query_counts(log) == (10, 10)
    seen.add(hostnames(lan).get(quiet.ip))
    assert seen == {"network device"}


def test_name_found_by_mdns_is_asked_by_mdns_first_next_time(lan):
    tv = lan.add_client(40)
    log = lan.responders.fake(tv.ns, tv.ip, mdns=b"living-room-tv")
    lan.learn(tv)
    start_daemon(lan, shifted_clock=True)
    wait_names(lan, {tv.ip: "living-room-tv"})
    assert query_counts(log) == (2, 1), "NetBIOS first, twice, then mDNS"

    shift_clock(lan, 700)  # the cached name has expired
    lanrig.wait_for(lambda: query_counts(log)[1] == 2, timeout=20, what="the renewed query")
    time.sleep(2)  # longer than a NetBIOS attempt would take
    assert query_counts(log) == (2, 2)
    assert hostnames(lan)[tv.ip] == "living-room-tv"


def test_hostile_names_arrive_sanitised_and_cut(lan):
    odd = lan.add_client(50)
    long = lan.add_client(51)
    lan.responders.fake(odd.ns, odd.ip, mdns=b"tv\x01\x1b\x7f\xe9box")
    lan.responders.fake(long.ns, long.ip, mdns=b"a" * 60 + b"bcdefghij")
    for c in (odd, long):
        lan.learn(c)
    start_daemon(lan)
    wait_names(lan, {odd.ip: "tv^^^^box", long.ip: "a" * 60 + "bcde"})
