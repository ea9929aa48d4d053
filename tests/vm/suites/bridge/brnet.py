"""Helpers of the bridge-modules VM suite: br-lan in the VM's initial
namespace with client namespaces on named ports, a server and a WAN side,
the modules' /proc files and socket options, commands run without
CAP_NET_ADMIN.

Nothing here touches the system at import time (the host imports the suite
to collect its cases)."""
import os
import re
import socket
import subprocess
import time
from pathlib import Path

import vmkmod

from vmnetns import in_netns  # noqa: E402  (sockets opened inside a namespace)

# An exchange that should complete gets OK_WAIT seconds (slow emulated CI
# machines); one that should be dropped is given up after BLOCK_WAIT.
OK_WAIT, BLOCK_WAIT = 4.0, 0.7

ROUTER4, ROUTER6 = "192.168.50.1", "fd50::1"
UP4, WEB4 = "192.168.50.2", "203.0.113.80"      # server on the LAN and its web address
GUEST4 = "192.168.50.99"                         # the guest without DHCP, routed by the server
WAN_ROUTER4, WAN4, WAN6 = "198.51.100.1", "198.51.100.2", "fd51::2"
PORTAL_PROC = Path("/proc/portal_filter/portal_interface_list")
FILTER = Path("/proc/bridge_filter")
SOL_IP = socket.IPPROTO_IP
OPT_ADD, OPT_DEL = 266, 267

UDHCPC_SCRIPT = """#!/bin/sh
case "$1" in
bound|renew)
  ip -4 addr flush dev "$interface"
  ip addr add "$ip/$mask" dev "$interface"
  [ -n "$router" ] && ip route replace default via "${router%% *}" dev "$interface"
  echo "$dns" >"$DNS_FILE"
  ;;
esac
exit 0
"""


def run(*cmd, check=True, timeout=30, input=None):
    r = subprocess.run([str(c) for c in cmd], capture_output=True, text=True,
                       timeout=timeout, input=input)
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, cmd))}: {r.returncode} {r.stderr}")
    return r


def scratch():
    return Path(os.environ.get("VM_SCRATCH", "/tmp"))


class Client:
    """A namespace with one interface `eth0`, joined to br-lan on port `port`."""

    def __init__(self, ns, port, mac):
        self.ns, self.port, self.mac = ns, port, mac

    def sh(self, cmd, check=True, timeout=30):
        return run("ip", "netns", "exec", self.ns, "sh", "-c", cmd, check=check, timeout=timeout)

    def py(self, code, check=True, timeout=30):
        return run("ip", "netns", "exec", self.ns, "/usr/bin/python3", "-c", code,
                   check=check, timeout=timeout)

    def dhcp(self):
        """Asks for an address with busybox udhcpc; returns (address, DNS server)."""
        script = scratch() / "udhcpc.script"
        if not script.exists():
            script.write_text(UDHCPC_SCRIPT)
            script.chmod(0o755)
        dns_file = scratch() / f"dns.{self.ns}"
        dns_file.unlink(missing_ok=True)
        self.sh(f"ip -4 addr flush dev eth0; DNS_FILE={dns_file} "
                f"busybox udhcpc -i eth0 -n -q -t 6 -T 1 -A 1 -s {script}", timeout=60)
        out = self.sh("ip -4 -o addr show dev eth0").stdout.split()
        return out[out.index("inet") + 1].split("/")[0], dns_file.read_text().split()[0]

    def set_address(self, addr4, gw4=None, addr6=None, gw6=None):
        self.sh(f"ip addr flush dev eth0; ip addr add {addr4}/24 dev eth0")
        if gw4:
            self.sh(f"ip route replace default via {gw4}")
        if addr6:
            self.sh(f"ip addr add {addr6}/64 dev eth0 nodad")
            if gw6:
                self.sh(f"ip -6 route replace default via {gw6}")

    def connects(self, host, port, timeout=OK_WAIT, echo=True):
        """True when a TCP connection to host:port opens from this client (and,
        with echo, the echo server there sends back what it was sent)."""
        fam = socket.AF_INET6 if ":" in host else socket.AF_INET
        sk = in_netns(self.ns, lambda: socket.socket(fam, socket.SOCK_STREAM))
        sk.settimeout(timeout)
        try:
            sk.connect((host, port))
            if not echo:
                return True
            sk.sendall(b"ping")
            return sk.recv(10) == b"ping"
        except OSError:
            return False
        finally:
            sk.close()

    def udp_answered(self, host, port, timeout=OK_WAIT):
        fam = socket.AF_INET6 if ":" in host else socket.AF_INET
        sk = in_netns(self.ns, lambda: socket.socket(fam, socket.SOCK_DGRAM))
        sk.settimeout(timeout)
        try:
            sk.sendto(b"ping", (host, port))
            return sk.recvfrom(10)[0] == b"ping"
        except OSError:
            return False
        finally:
            sk.close()

    def get(self, host=WEB4, path="/", timeout=OK_WAIT):
        """The body of the answer to GET path from host:80 (web.test), read
        until the other side closes; "" when nothing came."""
        def fetch():
            sk = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sk.settimeout(timeout)
            data = b""
            try:
                sk.connect((host, 80))
                sk.sendall(f"GET {path} HTTP/1.1\r\nHost: web.test\r\n"
                           "Connection: close\r\n\r\n".encode())
                while True:
                    chunk = sk.recv(4096)
                    if not chunk:
                        break
                    data += chunk
            except OSError:
                pass
            finally:
                sk.close()
            return data.decode("latin-1")
        text = in_netns(self.ns, fetch)
        # the portal's page ends its header lines in a single line feed
        for sep in ("\r\n\r\n", "\n\n"):
            if sep in text:
                return text.split(sep, 1)[1]
        return ""

    def curl(self, url, timeout=OK_WAIT):
        """(exit code, body) of curl fetching url."""
        r = self.sh(f"curl -s -m {timeout} {url}", check=False, timeout=timeout + 20)
        return r.returncode, r.stdout

    def resolve(self, name, server):
        r = self.sh(f"busybox nslookup {name} {server}", check=False)
        return r.stdout


class Lan:
    """br-lan (192.168.50.1/24, fd50::1/64) with client ports `wlan1-1` (guest)
    and `eth1` (wired), a server on port `eth2` (192.168.50.2, web address
    203.0.113.80) and a WAN namespace routed by the router over `wan0`."""

    def __init__(self):
        self.guest = Client("guest", "wlan1-1", "02:00:00:50:00:10")
        self.wired = Client("wired", "eth1", "02:00:00:50:00:20")
        self.up = Client("up", "eth2", "02:00:00:50:00:30")
        self.wan = Client("wan", "wan0", "02:00:00:51:00:02")
        self.procs = []

    def clients(self):
        return (self.guest, self.wired, self.up)

    def make_bridge(self, name="br-lan", addr4=ROUTER4, addr6=ROUTER6):
        run("ip", "link", "add", name, "type", "bridge")
        run("ip", "addr", "add", f"{addr4}/24", "dev", name)
        if addr6:
            run("ip", "addr", "add", f"{addr6}/64", "dev", name, "nodad")
        run("ip", "link", "set", name, "up")

    def remake_bridge(self):
        """Deletes br-lan and makes it anew with the same addresses and ports,
        as a network restart does."""
        # A bridge held by a module would keep this waiting in the kernel.
        run("ip", "link", "del", "br-lan", timeout=60)
        self.make_bridge()
        for c in self.clients():
            run("ip", "link", "set", c.port, "master", "br-lan")

    def up_all(self):
        self.make_bridge()
        for c in self.clients() + (self.wan,):
            run("ip", "netns", "add", c.ns)
            run("ip", "link", "add", c.port, "type", "veth", "peer", "name", "eth0",
                "netns", c.ns)
            run("ip", "-n", c.ns, "link", "set", "eth0", "address", c.mac)
            run("ip", "-n", c.ns, "link", "set", "lo", "up")
            run("ip", "-n", c.ns, "link", "set", "eth0", "up")
            if c is not self.wan:
                run("ip", "link", "set", c.port, "master", "br-lan")
            run("ip", "link", "set", c.port, "up")
        run("ip", "addr", "add", f"{WAN_ROUTER4}/24", "dev", "wan0")
        run("ip", "addr", "add", "fd51::1/64", "dev", "wan0", "nodad")
        self.wan.set_address(WAN4, WAN_ROUTER4, WAN6, "fd51::1")
        self.up.set_address(UP4)
        self.up.sh(f"ip addr add {WEB4}/32 dev lo")
        run("sysctl", "-qw", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1")
        # The web server the guest wants, on the server beside it on the LAN.
        www = scratch() / "www"
        www.mkdir(exist_ok=True)
        (www / "index.html").write_text("real page\n")
        self.spawn(self.up, "/usr/bin/python3", "-m", "http.server", "--bind", "0.0.0.0",
                   "--directory", www, "80")
        # Echo servers: on the WAN side and for router services.
        self.spawn(self.wan, "/usr/bin/python3", Path(__file__).with_name("echo.py"),
                   "tcp:5000", "tcp6:5000")
        self.spawn(None, "/usr/bin/python3", Path(__file__).with_name("echo.py"),
                   "tcp:22", "tcp:80", "tcp:443", "tcp:445", "tcp:8080", "tcp6:22",
                   "tcp6:8080", "udp:20002", "udp6:20002", "udp:137", "udp6:5353",
                   "tcp:5000")
        self.wait_tcp(self.up, WEB4, 80)
        self.wait_tcp(self.wan, WAN4, 5000)
        self.wait_tcp(self.up, ROUTER4, 8080)
        return self

    def spawn(self, ns, *cmd):
        prefix = ["ip", "netns", "exec", ns.ns] if ns else []
        p = subprocess.Popen(prefix + [str(c) for c in cmd], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        self.procs.append(p)
        return p

    def stop(self, p):
        p.terminate()
        p.wait(timeout=10)
        self.procs.remove(p)

    @staticmethod
    def wait_tcp(client, host, port):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if client.connects(host, port, timeout=1.0, echo=False):
                return
            time.sleep(0.2)
        raise AssertionError(f"{host}:{port} never answered in {client.ns}")

    def dnsmasq(self, where, iface, router, dns):
        """A DHCP and DNS server (Debian's dnsmasq) in namespace `where` (None:
        the router) that hands out 192.168.50.100-150 and resolves web.test."""
        d = scratch() / f"dnsmasq.{iface}"
        return self.spawn(where, "dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--user=root",
                          f"--interface={iface}", "--bind-interfaces", "--no-resolv",
                          "--no-hosts", f"--address=/web.test/{WEB4}",
                          "--dhcp-range=192.168.50.100,192.168.50.150,255.255.255.0,1h",
                          f"--dhcp-option=3,{router}", f"--dhcp-option=6,{dns}",
                          f"--dhcp-leasefile={d}.leases", "--dhcp-authoritative")

    def down(self):
        for p in list(self.procs):
            p.kill()
            p.wait()
        self.procs.clear()
        for c in self.clients() + (self.wan,):
            run("ip", "link", "del", c.port, check=False)
            run("ip", "netns", "del", c.ns, check=False)
        run("ip", "link", "del", "br-lan", check=False)


# ---- /proc and socket options ----

def proc_write(path, data, unprivileged=False):
    """Writes bytes in one write(2); returns its result or -errno."""
    if unprivileged:
        return int(python(f"""
import os
fd = os.open({str(path)!r}, os.O_WRONLY)
try:
    print(os.write(fd, {bytes(data)!r}))
except OSError as e:
    print(-e.errno)
""", unprivileged).stdout)
    fd = os.open(path, os.O_WRONLY)
    try:
        return os.write(fd, data)
    except OSError as e:
        return -e.errno
    finally:
        os.close(fd)


def python(code, unprivileged=False):
    """Runs Python code as root; unprivileged: without CAP_NET_ADMIN (still
    root, so file modes do not stop it)."""
    cmd = ["/usr/bin/python3", "-c", code]
    if unprivileged:
        cmd = ["setpriv", "--bounding-set=-net_admin", "--inh-caps=-net_admin", "--"] + cmd
    return run(*cmd)


_SOCKOPT_CODE = """
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    s.setsockopt(socket.IPPROTO_IP, {opt}, {value!r})
    print(0)
except OSError as e:
    print(-e.errno)
"""


def sockopt(opt, value, unprivileged=False):
    """setsockopt(IPPROTO_IP, opt, value) on an IPv4 socket: 0 or -errno."""
    if unprivileged:
        return int(python(_SOCKOPT_CODE.format(opt=opt, value=bytes(value)), True).stdout)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.setsockopt(SOL_IP, opt, bytes(value))
        return 0
    except OSError as e:
        return -e.errno
    finally:
        s.close()


def getsockopt(opt, buflen=64):
    """getsockopt(IPPROTO_IP, opt, buflen): the bytes returned, or -errno."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        return s.getsockopt(SOL_IP, opt, buflen)
    except OSError as e:
        return -e.errno
    finally:
        s.close()


def allow(mac):
    return sockopt(OPT_ADD, mac.encode())


def disallow(mac):
    return sockopt(OPT_DEL, mac.encode())


def portal_address(body):
    """The address of the portal service a redirect page sends to, or None."""
    m = re.search(r'window\.location\.href="http://([0-9.]+):2060/wifidog\?url="', body)
    return m.group(1) if m else None


def eventually(check, timeout=OK_WAIT * 3):
    """check() until it is true (a client's ARP after a bridge came back, say)."""
    deadline = time.monotonic() + timeout
    while True:
        if check():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.3)


# ---- traffic for stress loops (vmstress.Workers code, run in a client namespace) ----

def web_request_code(host, path="/"):
    """One HTTP request to host:80 with a short time-out."""
    return (f"import socket\n"
            f"s = socket.create_connection(({host!r}, 80), timeout=1)\n"
            f"s.sendall(b'GET {path} HTTP/1.1\\r\\nHost: web.test\\r\\n\\r\\n')\n"
            f"s.recv(200)\n"
            f"s.close()\n")


def echo_code(host, port):
    """One exchange with an echo server."""
    return (f"import socket\n"
            f"s = socket.create_connection(({host!r}, {port}), timeout=1)\n"
            f"s.sendall(b'ping')\n"
            f"s.recv(10)\n"
            f"s.close()\n")


def load_portalhook():
    log = vmkmod.KernelLog()
    r = vmkmod.insmod(vmkmod.module_path("portalhook"))
    return r, log


def unload(name):
    if vmkmod.loaded(name):
        assert vmkmod.rmmod(name).returncode == 0
