"""lanclientd with a real association list: a station associated to Debian's
hostapd over mac80211_hwsim is accepted without ARP, stays while it is
associated and goes when it leaves; its band text comes from the radio's uci
"band" option."""
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

import vmwifi

REPO = Path(__file__).resolve().parents[4]
sys.path.insert(0, str(REPO / "tests" / "system" / "lanclientd"))
import lanrig  # noqa: E402

SSID, PSK = "lanclientd-wifi", "correct horse"
SOCK = "/var/run/ubus.sock"
STATION_IP = "192.168.0.50"


def sh(cmd, check=True):
    r = subprocess.run(cmd, shell=True, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{cmd}: {r.returncode} {r.stderr}")
    return r


def call(method, args):
    r = subprocess.run([lanrig.platform_tool("ubus"), "-s", SOCK, "call", "client_mgmt", method,
                        json.dumps(args)], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return lanrig.parse_ubus_output(r.stdout)


def clients():
    return {e["ip"]: e for e in (call("get", {"request_type": 0}) or [])}


def write(path, text):
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    Path(path).write_text(text)


@pytest.fixture
def lan():
    procs = []
    sh("ip link add br-lan type bridge && ip addr add 192.168.0.1/24 dev br-lan && ip link set br-lan up")
    try:
        with vmwifi.WifiNet() as net:
            net.procs_extra = procs
            yield net
    finally:
        for p in procs:
            p.kill()
            p.wait()
        sh("ip link del br-lan", check=False)


def start_daemon(lan, ap, mode):
    write("/etc/config/network", "config interface 'lan'\n\toption ipaddr '192.168.0.1'\n"
          "\toption netmask '255.255.255.0'\n")
    write("/etc/config/sysmode", f"config sysmode 'sysmode'\n\toption mode '{mode}'\n")
    write("/etc/config/wireless", "config wifi-device 'radio0'\n\toption band '5g'\n"
          f"config wifi-iface 'main'\n\toption device 'radio0'\n\toption ifname '{ap.ifname}'\n")
    write("/etc/config/dhcp", "config dnsmasq\n\toption leasefile '/tmp/dhcp.leases'\n")
    write("/etc/profile.d/profile", "config wireless\n")
    # The daemon's cron restart reaches a recorder, never a cron of the guest.
    os.makedirs("/etc/init.d", exist_ok=True)
    os.makedirs("/etc/crontabs", exist_ok=True)
    write("/etc/crontabs/root", "")
    write("/etc/init.d/cron", lanrig.RECORDER.format(name="/etc/init.d/cron"))
    os.chmod("/etc/init.d/cron", 0o755)
    os.makedirs(os.path.dirname(lanrig.CALL_LOG), exist_ok=True)
    log = open(os.path.join(os.environ.get("VM_SCRATCH", "/tmp"), f"lanclientd-{mode}.err"), "w")
    if os.path.exists(SOCK):
        os.unlink(SOCK)  # left by an earlier case's bus daemon
    ubusd = subprocess.Popen([lanrig.platform_tool("ubusd"), "-s", SOCK], stderr=subprocess.DEVNULL)
    lan.procs_extra.append(ubusd)
    # The socket file appears at bind, before listen: a bus that answers is ready.
    lanrig.wait_for(lambda: os.path.exists(SOCK) and subprocess.run(
        [lanrig.platform_tool("ubus"), "-s", SOCK, "list"], capture_output=True).returncode == 0,
        timeout=10, step=0.02, what="bus answering")
    daemon = subprocess.Popen([lanrig.lanclientd_binary()], stdout=subprocess.DEVNULL, stderr=log)
    lan.procs_extra.append(daemon)
    lanrig.wait_for(lambda: "client_mgmt" in subprocess.run(
        [lanrig.platform_tool("ubus"), "-s", SOCK, "list"], capture_output=True, text=True).stdout,
        timeout=20, what="client_mgmt")
    call("update", {"interval": 1000})
    return daemon


def slots():
    return {s["ip"]: s for s in (call("update", {"print_neigh": 1}) or [])}


def neigh_state(ip):
    """The state word of the router's neighbour entry for ip, or None without one."""
    words = sh(f"ip neigh show {ip} dev br-lan").stdout.split()
    return words[-1] if words else None


def test_associated_station_is_kept_without_arp_while_associated(lan):
    ap = lan.start_ap(SSID, PSK, bridge="br-lan")
    sta = lan.add_station(SSID, PSK)
    sta.run("ip", "addr", "add", f"{STATION_IP}/24", "dev", sta.ifname)
    # A lease name: the station is then never asked for its name over the network.
    write("/tmp/dhcp.leases", f"{int(time.time()) + 3600} {sta.mac} {STATION_IP} tablet * 4\n")
    lanrig.wait_for(lambda: sta.run("busybox", "ping", "-c1", "-W1", "192.168.0.1", check=False).returncode == 0,
                    timeout=30, what="the station reaching the router")
    daemon = start_daemon(lan, ap, "router")

    want = {"hostname": "tablet", "mac": sta.mac.upper().replace(":", "-"), "wire_type": "5G",
            "guest": "NON_GUEST", "device_type": "tablet"}
    lanrig.wait_for(lambda: {k: clients().get(STATION_IP, {}).get(k) for k in want} == want,
                    timeout=40, what=f"the station as {want}")

    # The ping left the router's entry of the station being verified (DELAY or
    # PROBE): a station that stops answering ARP now turns it FAILED, and a failed
    # entry clears the remembered slot even of an associated station. Wait until
    # the kernel has no check pending.
    lanrig.wait_for(lambda: neigh_state(STATION_IP) in ("REACHABLE", "STALE"), timeout=20,
                    what="the router's neighbour entry of the station settled")
    # From now on the station answers no ARP: only its association keeps it.
    sta.run("sysctl", "-qw", "net.ipv4.conf.all.arp_ignore=8", f"net.ipv4.conf.{sta.ifname}.arp_ignore=8")
    time.sleep(5)
    assert STATION_IP in clients()
    # It also leaves the kernel's neighbour table: the remembered slot carries it.
    sh(f"ip neigh del {STATION_IP} dev br-lan", check=False)
    time.sleep(5)
    assert STATION_IP not in sh("ip neigh show").stdout
    assert STATION_IP in clients()
    assert slots().get(STATION_IP) == {"mac": sta.mac.lower().replace(":", "-"), "ip": STATION_IP, "active": "1"}

    # Disassociated and silent: gone in the next cycle, slot cleared.
    sta.disconnect()
    lanrig.wait_for(lambda: STATION_IP not in clients(), timeout=40, what="the station gone")
    assert STATION_IP not in slots()
    assert daemon.poll() is None


def test_ap_mode_adds_associated_stations_known_only_to_the_hook_file(lan):
    ap = lan.start_ap(SSID, PSK, bridge="br-lan")
    sta = lan.add_station(SSID, PSK)
    # The station has no address the router ever saw: only the hook file knows it.
    write("/tmp/dhcp_hook.file", json.dumps([
        {"mac": "02:00:00:00:99:99", "ipaddr": "192.168.0.99", "name": "not-associated"},
        {"mac": sta.mac.upper(), "ipaddr": "192.168.0.77", "name": "hook\u0007sta", "obt_name_ok": 1},
    ]))
    daemon = start_daemon(lan, ap, "ap")
    got = lanrig.wait_for(lambda: clients().get("192.168.0.77"), timeout=40, what="the hook station")
    assert got["hostname"] == "hook^sta"
    assert got["mac"] == sta.mac.upper().replace(":", "-")
    assert "192.168.0.99" not in clients()
    assert "192.168.0.77" not in slots()  # no ArpSlot for hook-only stations
    sta.disconnect()
    lanrig.wait_for(lambda: "192.168.0.77" not in clients(), timeout=40, what="the hook station gone")
    assert daemon.poll() is None
