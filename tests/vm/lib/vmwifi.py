"""Wireless test network inside the VM: mac80211_hwsim radios, Debian's hostapd
as access point in the initial network namespace (the router's side) and
wpa_supplicant stations, each with its radio moved into its own network
namespace. For suites whose `modules` file loads `mac80211_hwsim radios=N`.

    with vmwifi.WifiNet() as net:
        ap = net.start_ap(ssid="lan", passphrase="secret123")
        sta = net.add_station(ssid="lan", passphrase="secret123")
        ... ap.ifname, sta.mac, sta.netns ...

Every process and namespace is removed when the block ends; a radio returns to
the initial namespace when its namespace is deleted.
"""
import os
import re
import subprocess
import time
import uuid
from dataclasses import dataclass
from pathlib import Path


def _run(*cmd, check=True):
    r = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, check=False)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, cmd))} failed ({r.returncode}): {r.stderr.strip()}")
    return r


def radios():
    """{phy name: [its interfaces]} of the radios in this namespace, in phy order."""
    out = {}
    base = Path("/sys/class/ieee80211")
    if base.exists():
        for phy in sorted(base.iterdir(), key=lambda p: int(re.sub(r"\D", "", p.name) or 0)):
            net = phy / "device" / "net"
            out[phy.name] = sorted(n.name for n in net.iterdir()) if net.exists() else []
    return out


def _wait_for(path, pattern, timeout, proc, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        text = path.read_text(errors="replace") if path.exists() else ""
        if re.search(pattern, text):
            return
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited ({proc.returncode}):\n{text[-3000:]}")
        time.sleep(0.1)
    raise RuntimeError(f"{what}: no '{pattern}' within {timeout} s:\n{text[-3000:]}")


@dataclass
class AccessPoint:
    ifname: str
    phy: str
    ssid: str
    mac: str
    proc: subprocess.Popen
    log: Path


@dataclass
class Station:
    ifname: str
    phy: str
    netns: str
    mac: str
    proc: subprocess.Popen
    log: Path

    def run(self, *cmd, check=True):
        """Runs a command in the station's namespace."""
        return _run("ip", "netns", "exec", self.netns, *cmd, check=check)

    def disconnect(self):
        """Ends the association (wpa_supplicant stops, the link goes down)."""
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.run("ip", "link", "set", self.ifname, "down", check=False)


class WifiNet:
    def __init__(self, workdir=None):
        self.tag = uuid.uuid4().hex[:6]
        self.dir = Path(workdir or os.environ.get("VM_SCRATCH", "/tmp")) / f"wifi-{self.tag}"
        self.dir.mkdir(parents=True)
        self.procs = []
        self.netns = []
        self.used = set()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _free_radio(self):
        for phy, ifaces in radios().items():
            if phy not in self.used and ifaces:
                self.used.add(phy)
                return phy, ifaces[0]
        raise RuntimeError(f"no free mac80211_hwsim radio (have {radios()}); "
                           "load mac80211_hwsim with more radios")

    def _spawn(self, cmd, log):
        f = open(log, "w")
        proc = subprocess.Popen([str(c) for c in cmd], stdout=f, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
        f.close()
        self.procs.append(proc)
        return proc

    def start_ap(self, ssid, passphrase, channel=6, bridge=None, timeout=30):
        """hostapd (WPA2-PSK) on a free radio in this namespace; returns when enabled."""
        phy, ifname = self._free_radio()
        conf = self.dir / f"hostapd-{ifname}.conf"
        lines = [f"interface={ifname}", "driver=nl80211", f"ssid={ssid}", "hw_mode=g",
                 f"channel={channel}", "wpa=2", "wpa_key_mgmt=WPA-PSK", "rsn_pairwise=CCMP",
                 f"wpa_passphrase={passphrase}", f"ctrl_interface={self.dir}/hostapd"]
        if bridge:
            lines.append(f"bridge={bridge}")
        conf.write_text("\n".join(lines) + "\n")
        log = self.dir / f"hostapd-{ifname}.log"
        proc = self._spawn(["hostapd", conf], log)
        _wait_for(log, r"AP-ENABLED", timeout, proc, "hostapd")
        mac = Path(f"/sys/class/net/{ifname}/address").read_text().strip()
        return AccessPoint(ifname, phy, ssid, mac, proc, log)

    def add_station(self, ssid, passphrase, timeout=60):
        """A free radio moved into a new namespace, associated with wpa_supplicant."""
        phy, ifname = self._free_radio()
        ns = f"wsta{len(self.netns)}-{self.tag}"
        _run("ip", "netns", "add", ns)
        self.netns.append(ns)
        _run("iw", "phy", phy, "set", "netns", "name", ns)
        _run("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
        conf = self.dir / f"wpa-{ns}.conf"
        conf.write_text(f'network={{\n\tssid="{ssid}"\n\tpsk="{passphrase}"\n'
                        '\tkey_mgmt=WPA-PSK\n\tscan_ssid=1\n}\n')
        log = self.dir / f"wpa-{ns}.log"
        proc = self._spawn(["ip", "netns", "exec", ns, "wpa_supplicant", "-D", "nl80211",
                            "-i", ifname, "-c", conf], log)
        _wait_for(log, r"CTRL-EVENT-CONNECTED", timeout, proc, "wpa_supplicant")
        mac = _run("ip", "netns", "exec", ns, "cat", f"/sys/class/net/{ifname}/address").stdout.strip()
        return Station(ifname, phy, ns, mac, proc, log)

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.procs = []
        for ns in self.netns:
            _run("ip", "netns", "del", ns, check=False)
        self.netns = []
        # the radios come back to this namespace asynchronously
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not self.used <= set(radios()):
            time.sleep(0.1)
        self.used = set()
