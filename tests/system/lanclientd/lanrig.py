"""A virtual LAN for lanclientd system tests.

A router network namespace holds the bridge br-lan; every client lives in a
namespace of its own, joined to a bridge port over a veth pair. lanclientd, the
bus daemon, dnsmasq and the ubus CLI run inside a sandbox: the router namespace
plus a private mount namespace whose /etc is an overlay (so /etc/config and
/etc/profile.d/profile can be written without touching the host), with fresh
tmpfs mounts on /tmp and /run (and so /var/run).
"""
import itertools
import json
import os
import random
import shutil
import signal
import subprocess
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BUILD = os.environ.get("BUILD_DIR") or os.path.join(REPO, "build")
BUS_SOCKET = "/var/run/ubus.sock"
# Stand-ins for the platform commands the daemon runs through the shell: they
# only record how they were called, one line each, in CALL_LOG.
FAKE_BIN = "/run/lanrig-bin"
CALL_LOG = "/run/lanrig-calls"
RECORDER = """#!/bin/sh
{{ printf '%s' '{name}'; for a in "$@"; do printf ' [%s]' "$a"; done; echo; }} >>""" + CALL_LOG + "\n"


def _platform_env():
    env = {}
    try:
        with open(os.path.join(BUILD, "platform-tools.env")) as f:
            for line in f:
                if "=" in line:
                    k, v = line.strip().split("=", 1)
                    env[k] = v
    except OSError:
        pass
    return env


def platform_tool(name):
    override = os.environ.get(name.upper())
    if override:
        return override
    tool_dir = _platform_env().get("PLATFORM_TOOL_DIR", "")
    if tool_dir:
        return os.path.join(tool_dir, name)
    return shutil.which(name) or name


def lanclientd_binary():
    return os.path.join(BUILD, "bin", "lanclientd")


def run(cmd, check=True, timeout=60, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise RuntimeError(f"{cmd}: exit {r.returncode}: {r.stderr.strip()}")
    return r


def in_ns(ns, *cmd, check=True):
    return run(["ip", "netns", "exec", ns, *cmd], check=check)


def wait_for(predicate, timeout=30.0, step=0.25, what="condition"):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = predicate()
        if last:
            return last
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what}; last value {last!r}")


def parse_ubus_output(text):
    """The ubus CLI prints unnamed tables inside a table as "{ {..}, {..} }";
    read that as a list. A plain object stays an object; no output is None."""
    text = text.strip()
    if not text:
        return None
    try:
        return json.loads(text)
    except ValueError:
        pass
    if text.startswith("{") and text.endswith("}"):
        return json.loads("[" + text[1:-1] + "]")
    raise ValueError(f"unreadable ubus output: {text!r}")


def u32(value):
    """A u32 of the daemon (a time in seconds, an uptime) as the ubus CLI shows
    it: the reply carries it as INT32, which the JSON text prints signed, so
    from 2038-01-19 03:14:08 UTC on a time reads negative there."""
    return value % (1 << 32)


def parse_uci_value(text):
    """A value as `uci show` prints it: single-quoted, ' written as '\\''."""
    if not (text.startswith("'") and text.endswith("'")):
        raise ValueError(f"unquoted uci value {text!r}")
    return text[1:-1].replace("'\\''", "'")


def mac_text(mac):
    """The daemon's reply form of a MAC: uppercase pairs joined by '-'."""
    return mac.upper().replace(":", "-")


# The rigs of one module share a work directory: a random suffix alone made a
# later rig meet an earlier one's directory now and then. The counter keeps a
# process's tags apart; its random start keeps them from those a process of the
# same pid left behind.
_tag_counter = itertools.count(random.randrange(16 ** 3))


def unique_tag():
    return f"{os.getpid() % 100000:05d}{next(_tag_counter) % 16 ** 3:03x}"


DEFAULT_CONFIG = {
    "/etc/config/network": """
config interface 'lan'
	option ifname 'br-lan'
	option ipaddr '{router_ip}'
	option netmask '255.255.255.0'
""",
    "/etc/config/sysmode": """
config sysmode 'sysmode'
	option mode 'router'
""",
    "/etc/config/wireless": """
config wifi-device 'radio0'
	option band '2g'

config wifi-device 'radio1'
	option band '5g'

config wifi-device 'radio2'
	option band '5g_2'

config wifi-device 'radio3'
	option band '6g'

config wifi-device 'radio4'

config wifi-iface 'main2g'
	option device 'radio0'
	option ifname 'wlan0'

config wifi-iface 'main5g'
	option device 'radio1'
	option ifname 'wlan1'

config wifi-iface 'second5g'
	option device 'radio2'
	option ifname 'wlan2'

config wifi-iface 'main6g'
	option device 'radio3'
	option ifname 'wlan3'

config wifi-iface 'noband'
	option device 'radio4'
	option ifname 'wlan4'

config wifi-iface 'guest2g'
	option device 'radio0'
	option ifname 'wlan0-1'
	option guest '1'
	option enable 'on'

config wifi-iface 'guestoff'
	option device 'radio1'
	option ifname 'wlan1-1'
	option guest '1'
	option enable 'off'

config wifi-iface 'iot5g'
	option device 'radio1'
	option ifname 'iot5'
	option iot '1'

config wifi-iface 'iotnone'
	option device 'radio1'
	option ifname 'thing0'
	option iot '1'
""",
    "/etc/config/hivenet": """
config mesh 'backhaul'
	option ifname 'mesh5'

config mesh 'guestmesh'
	option ifname 'mesh2g'
	option guest '1'
""",
    "/etc/config/dhcp": """
config dnsmasq
	option domain 'lan'
	option leasefile '/tmp/dhcp.leases'
""",
    # The package ships the history file empty (the daemon creates it when missing).
    "/etc/config/history_list": "",
    "/etc/crontabs/root": "",
    "/etc/profile.d/profile": """
config wireless
	option wireless_iot_ifname_2g 'iot2'
	option wireless_iot_ifname_5g 'iot5'
	option wireless_iot_ifname_5g_2 'iot52'
	option wireless_mesh_ifname_2g 'mesh2'
	option wireless_mesh_ifname_5g 'mesh5'
""",
}


class Client:
    def __init__(self, rig, index, ip, mac, port):
        self.rig = rig
        self.ns = f"lcc{rig.tag}{index}"
        self.ip = ip
        self.mac = mac
        self.port = port
        run(["ip", "netns", "add", self.ns])
        run(["ip", "link", "add", port, "netns", rig.ns, "type", "veth",
             "peer", "name", "eth0", "netns", self.ns])
        rig.sh(f"ip link set {port} master br-lan && ip link set {port} up")
        self.sh(f"ip link set lo up && ip link set eth0 address {mac} && ip link set eth0 up")
        if ip:
            self.add_address(ip)

    def sh(self, script, check=True):
        return in_ns(self.ns, "sh", "-c", script, check=check)

    def add_address(self, ip, prefix=24):
        self.sh(f"ip addr add {ip}/{prefix} dev eth0")

    def silence(self):
        """Stop answering ARP (the kernel keeps its addresses)."""
        self.sh("sysctl -qw net.ipv4.conf.all.arp_ignore=8 net.ipv4.conf.eth0.arp_ignore=8")

    def answer(self):
        self.sh("sysctl -qw net.ipv4.conf.all.arp_ignore=0 net.ipv4.conf.eth0.arp_ignore=0")

    def rx_packets(self):
        """Frames received so far: the daemon's probes reach a client as frames."""
        return int(self.sh("cat /sys/class/net/eth0/statistics/rx_packets").stdout)

    def close(self):
        run(["ip", "netns", "del", self.ns], check=False)


class Rig:
    def __init__(self, workdir, router_ip="192.168.0.1", config=None, hide_sysfs_net=False, prefix_len=24):
        self.tag = unique_tag()
        self.ns = f"lcr{self.tag}"
        self.bus_socket = BUS_SOCKET
        self.router_ip = router_ip
        self.subnet = router_ip.rsplit(".", 1)[0]
        self.dir = os.path.join(workdir, f"rig-{self.tag}")
        self.clients = []
        self.spare_ns = []
        self.procs = {}
        self.sandbox = None
        self.hide_sysfs_net = hide_sysfs_net
        os.makedirs(os.path.join(self.dir, "upper"))
        os.makedirs(os.path.join(self.dir, "work"))
        run(["ip", "netns", "add", self.ns])
        try:
            self._start_sandbox()
            self.sh(f"ip link set lo up && ip link add br-lan type bridge && "
                    f"ip addr add {router_ip}/{prefix_len} dev br-lan && ip link set br-lan up")
            self._fake_platform_commands()
            cfg = dict(DEFAULT_CONFIG)
            cfg.update(config or {})
            for path, text in cfg.items():
                if text is not None:
                    self.write(path, text.replace("{router_ip}", router_ip))
        except BaseException:
            self.close()
            raise

    # -- sandbox -------------------------------------------------------------
    def _start_sandbox(self):
        script = (
            "set -e; "
            f"mount -t overlay overlay -o lowerdir=/etc,upperdir={self.dir}/upper,"
            f"workdir={self.dir}/work /etc; "
            "mkdir -p /etc/config /etc/profile.d; "
            "mount -t tmpfs -o mode=1777 tmpfs /tmp; "
            "mount -t tmpfs -o mode=755 tmpfs /run; "
            + ("mount -t tmpfs tmpfs /sys/class/net; " if self.hide_sysfs_net else "")
            + "echo ready; exec sleep infinity")
        self.sandbox = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, "unshare", "-m", "--propagation", "private",
             "sh", "-c", script], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        if self.sandbox.stdout.readline().strip() != "ready":
            raise RuntimeError("sandbox failed to start")

    def _fake_platform_commands(self):
        """The daemon's cron restart and configuration save reach recorders of
        the test's own: a `lua` first on every spawned process's PATH and the
        sandbox's /etc/init.d/cron (the overlay hides the host's)."""
        self.sh(f"mkdir -p {FAKE_BIN} /etc/init.d /etc/crontabs && : >{CALL_LOG}")
        for path, name in ((f"{FAKE_BIN}/lua", "lua"), ("/etc/init.d/cron", "/etc/init.d/cron")):
            self.write(path, RECORDER.format(name=name))
            os.chmod(self.path(path), 0o755)

    def platform_calls(self):
        """Command lines the daemon ran through the recorders, in order."""
        return self.read(CALL_LOG).splitlines()

    def enter(self):
        return ["nsenter", "-t", str(self.sandbox.pid), "-m", "-n", "--"]

    def path(self, p):
        """Host path of a file inside the sandbox. /var/run is an absolute symlink,
        which would resolve outside the sandbox: use its target."""
        if p.startswith("/var/run/"):
            p = "/run/" + p[len("/var/run/"):]
        return f"/proc/{self.sandbox.pid}/root{p}"

    def write(self, p, text):
        with open(self.path(p), "w") as f:
            f.write(text)

    def read(self, p):
        with open(self.path(p)) as f:
            return f.read()

    def exists(self, p):
        return os.path.exists(self.path(p))

    def remove(self, p):
        try:
            os.unlink(self.path(p))
        except FileNotFoundError:
            pass

    def sh(self, script, check=True, timeout=60):
        return run(self.enter() + ["sh", "-c", script], check=check, timeout=timeout)

    def spawn(self, name, cmd):
        out = open(os.path.join(self.dir, f"{name}.out"), "w")
        err = open(os.path.join(self.dir, f"{name}.err"), "w")
        env = ["env", f"PATH={FAKE_BIN}:{os.environ.get('PATH', '/usr/sbin:/usr/bin:/sbin:/bin')}"]
        p = subprocess.Popen(self.enter() + env + cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        self.procs[name] = p
        return p

    def output(self, name, stream="err"):
        with open(os.path.join(self.dir, f"{name}.{stream}")) as f:
            return f.read()

    def stop(self, name, sig=signal.SIGTERM):
        p = self.procs.pop(name, None)
        if p and p.poll() is None:
            p.send_signal(sig)
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    # -- network -------------------------------------------------------------
    def add_client(self, host, mac=None, port=None):
        """A client at <subnet>.<host>; host None leaves it without an address."""
        index = len(self.clients)
        mac = mac or f"02:4c:{index // 256:02x}:{index % 256:02x}:00:{(host or 0) % 256:02x}"
        ip = f"{self.subnet}.{host}" if host is not None else None
        c = Client(self, index, ip, mac, port or f"eth{index + 1}")
        self.clients.append(c)
        return c

    def add_idle_ports(self, names):
        """Bridge ports with nobody behind them (their peers share one namespace)."""
        ns = f"lcs{self.tag}"
        run(["ip", "netns", "add", ns])
        self.spare_ns.append(ns)
        cmds = [f"link add {n} netns {self.ns} type veth peer name q{i} netns {ns}" for i, n in enumerate(names)]
        run(["ip", "-batch", "-"], input="\n".join(cmds) + "\n")
        self.sh(";".join(f"ip link set {n} master br-lan up" for n in names))

    def neigh(self, ip, mac, state="stale", dev="br-lan"):
        family = "-6 " if ":" in ip else ""
        lladdr = f"lladdr {mac} " if mac else ""
        self.sh(f"ip {family}neigh replace {ip} {lladdr}dev {dev} nud {state}")

    def learn(self, client):
        """Puts the client in the router's neighbour table, as traffic would."""
        self.neigh(client.ip, client.mac)

    # -- bus and daemon ------------------------------------------------------
    def start_ubusd(self, sock=BUS_SOCKET):
        self.bus_socket = sock
        self.spawn("ubusd", [platform_tool("ubusd"), "-s", sock])
        # The socket file appears at bind, before listen: a bus that answers is ready.
        wait_for(lambda: self.exists(sock) and self.ubus_raw("list").returncode == 0,
                 timeout=10, step=0.02, what="bus answering")

    def start_daemon(self, interval_ms=1000):
        self.spawn("lanclientd", [lanclientd_binary()])
        if "ubusd" in self.procs:
            wait_for(lambda: "client_mgmt" in self.ubus_raw("list").stdout.split(),
                     timeout=20, what="client_mgmt on the bus")
            if interval_ms is not None:
                self.call("update", {"interval": interval_ms})

    def start_dnsmasq(self):
        """Debian's dnsmasq as the LAN's DHCP server, writing /tmp/dhcp.leases."""
        self.spawn("dnsmasq", [shutil.which("dnsmasq"), "--no-daemon", "--conf-file=/dev/null", "--port=0",
                               "--user=root", "--interface=br-lan", "--bind-interfaces",
                               "--dhcp-range=192.168.0.100,192.168.0.150,255.255.255.0,12h",
                               "--dhcp-leasefile=/tmp/dhcp.leases", "--dhcp-authoritative"])

    def daemon_alive(self):
        p = self.procs.get("lanclientd")
        return p is not None and p.poll() is None

    def ubus_raw(self, *args, timeout=30):
        return run(self.enter() + [platform_tool("ubus"), "-s", self.bus_socket, *args],
                   check=False, timeout=timeout)

    def call(self, method, args=None, check=True):
        cmd = ["call", "client_mgmt", method]
        if args is not None:
            cmd.append(json.dumps(args) if not isinstance(args, str) else args)
        r = self.ubus_raw(*cmd)
        if check and r.returncode != 0:
            raise RuntimeError(f"ubus call {method} {args}: exit {r.returncode}: {r.stderr.strip()}")
        return parse_ubus_output(r.stdout) if r.returncode == 0 else r

    def call_wire(self, method, args):
        """Exact reply values and types: {"status": n, "replies": [[(name, type, value)...]]}."""
        tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ubus_wire.py")
        r = run(self.enter() + ["/usr/bin/python3", tool, self.bus_socket, "client_mgmt", method,
                                json.dumps(args)])
        return json.loads(r.stdout)

    def history(self, request_type=0):
        return self.call("get_hist_list", {"request_type": request_type}) or []

    def history_by_mac(self, request_type=0):
        return {d["mac"]: d for d in self.history(request_type)}

    def uci_show(self, what="history_list"):
        """`uci show` of the sandbox's /etc/config: (exit status, text)."""
        r = run(self.enter() + [platform_tool("uci"), "-c", "/etc/config", "show", what], check=False)
        return r.returncode, r.stdout + r.stderr

    def history_sections(self):
        """The history file as `uci show` reads it: one dict of options per
        section, in file order. Fails the test when uci cannot read it."""
        rc, text = self.uci_show()
        if rc != 0:
            raise AssertionError(f"uci show history_list failed: {text}")
        sections = []
        for line in text.splitlines():
            key, _, value = line.partition("=")
            parts = key.split(".")
            if len(parts) == 2:
                sections.append({})
            elif len(parts) == 3:
                sections[-1][parts[2]] = parse_uci_value(value)
        return sections

    def clients_by_ip(self):
        return {c["ip"]: c for c in (self.call("get", {"request_type": 0}) or [])}

    def slots(self):
        return {s["ip"]: s for s in (self.call("update", {"print_neigh": 1}) or [])}

    def close(self):
        for name in list(self.procs):
            self.stop(name, signal.SIGKILL)
        for c in self.clients:
            c.close()
        for ns in self.spare_ns:
            run(["ip", "netns", "del", ns], check=False)
        if self.sandbox and self.sandbox.poll() is None:
            self.sandbox.kill()
            self.sandbox.wait()
        run(["ip", "netns", "del", self.ns], check=False)
