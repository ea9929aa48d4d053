"""Helpers of the login-module VM suite: the router bridge br-lan in the
VM's initial namespace with LAN clients in namespaces behind it, a dnsmasq
on the router (at its LAN address and at an "outside" server address) that
answers differently from the modules so that a query passed on is seen,
a small web server on the router, module loading and /proc access.

Nothing here touches the system at import time (the host imports the suite
to collect its cases)."""
import json
import os
import socket
import struct
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from vmnetns import in_netns  # noqa: F401  (sockets opened inside a namespace)

import vmkmod
import vmstress

LAN_IP, LAN_IP6 = "192.168.1.1", "fd00:1::1"
OUTSIDE_DNS = "203.0.113.53"      # not the router's LAN address: "an outside server"
CONFLICT_IP = "192.168.1.250"     # the old address conflicttip watches
NAME, ALT_NAME, OTHER = "routerlogin.lan", "homerouter.lan", "other.lan"
DNSMASQ_ANSWER = "10.9.9.9"       # what the router's own DNS server says
CLIENTS = [("lc1", "192.168.1.10", "fd00:1::10", "02:00:00:0c:00:01"),
           ("lc2", "192.168.1.11", "fd00:1::11", "02:00:00:0c:00:02")]
PROC_DNS, PROC_TIP = Path("/proc/domain_login_dns"), Path("/proc/domain_login")
MODULES = ("loginlib", "logindns", "loginredirect", "conflicttip")


def run(*cmd, check=True, timeout=30):
    r = subprocess.run([str(c) for c in cmd], capture_output=True, timeout=timeout)
    # decoded by hand: text mode would turn the pages' CR LF into LF
    r.stdout, r.stderr = r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, cmd))}: {r.returncode} {r.stdout} {r.stderr}")
    return r


def ns_run(ns, *cmd, check=True, timeout=30):
    return run("ip", "netns", "exec", ns, *cmd, check=check, timeout=timeout)


def insmod(name, *params):
    return vmkmod.insmod(vmkmod.module_path(name), *params)


def load(name, *params):
    r = insmod(name, *params)
    assert r.returncode == 0, f"{name} {params}: {r.stderr}"


def finit(name, params=""):
    """Loads a module by system call (no insmod process): 0 or -errno."""
    return vmstress.load_module(vmkmod.module_path(name), params)


def delete(name):
    """Unloads a module by system call: 0 or -errno."""
    return vmstress.unload_module(name)


def unload_all():
    for name in reversed(MODULES):
        if vmkmod.loaded(name):
            assert vmkmod.rmmod(name).returncode == 0, name


def proc_write(path, data):
    """One write(2); its result or -errno."""
    fd = os.open(path, os.O_WRONLY)
    try:
        return os.write(fd, data)
    except OSError as e:
        return -e.errno
    finally:
        os.close(fd)


class Dig:
    """One dig answer: header flags and counts, and the answer records."""

    def __init__(self, out):
        self.out = out
        self.flags, self.counts, self.answers = set(), {}, []
        section = None
        for line in out.splitlines():
            if line.startswith(";; flags:"):
                head, _, counts = line[len(";; flags:"):].partition(";")
                self.flags = set(head.split())
                for part in counts.split(","):
                    k, _, v = part.strip().partition(":")
                    self.counts[k.strip()] = int(v)
            elif line.startswith(";; ANSWER SECTION"):
                section = "answer"
            elif line.startswith(";;") or not line.strip():
                section = None if not line.strip() else section
            elif section == "answer":
                self.answers.append(line.split(None, 4))

    def __repr__(self):
        return self.out


class Lan:
    def __init__(self, dnsmasq_answer=DNSMASQ_ANSWER):
        self.dnsmasq_answer = dnsmasq_answer
        self.web_seen = []
        self.procs = []

    @staticmethod
    def make_bridge():
        run("ip", "link", "add", "br-lan", "type", "bridge")
        run("ip", "addr", "add", f"{LAN_IP}/24", "dev", "br-lan")
        run("ip", "addr", "add", f"{CONFLICT_IP}/24", "dev", "br-lan")
        run("ip", "addr", "add", f"{LAN_IP6}/64", "dev", "br-lan", "nodad")
        run("ip", "link", "set", "br-lan", "up")

    def remake_bridge(self):
        """Deletes br-lan and makes it anew with the same addresses and ports,
        as a network restart does."""
        # A bridge held by a module would keep this waiting in the kernel.
        run("ip", "link", "del", "br-lan", timeout=60)
        self.make_bridge()
        for i in range(len(CLIENTS)):
            run("ip", "link", "set", f"lp{i}", "master", "br-lan")

    def up(self):
        self.make_bridge()
        # the "outside" server's address on a link of its own (a veth pair:
        # the suite loads veth, and not every kernel has the dummy driver)
        run("ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wan0p")
        run("ip", "addr", "add", f"{OUTSIDE_DNS}/32", "dev", "wan0")
        run("ip", "link", "set", "wan0p", "up")
        run("ip", "link", "set", "wan0", "up")
        for i, (ns, ip4, ip6, mac) in enumerate(CLIENTS):
            port = f"lp{i}"
            run("ip", "netns", "add", ns)
            run("ip", "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns)
            run("ip", "link", "set", port, "master", "br-lan")
            run("ip", "link", "set", port, "up")
            run("ip", "-n", ns, "link", "set", "eth0", "address", mac)
            run("ip", "-n", ns, "addr", "add", f"{ip4}/24", "dev", "eth0")
            run("ip", "-n", ns, "addr", "add", f"{ip6}/64", "dev", "eth0", "nodad")
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "link", "set", "eth0", "up")
            run("ip", "-n", ns, "route", "add", "default", "via", LAN_IP)
            run("ip", "-n", ns, "-6", "route", "add", "default", "via", LAN_IP6)
            # the timestamps of a Linux client, random offset per connection
            ns_run(ns, "sysctl", "-qw", "net.ipv4.tcp_timestamps=1")
        run("sysctl", "-qw", "net.ipv4.ip_forward=1")
        self._dnsmasq()
        self._web()
        for ns, *_ in CLIENTS:
            assert self.wait_ping(ns, LAN_IP), f"{ns}: no path to the router"
        return self

    def wait_ping(self, ns, addr):
        for _ in range(20):
            if ns_run(ns, "busybox", "ping", "-c1", "-W1", addr, check=False).returncode == 0:
                return True
        return False

    def _dnsmasq(self):
        scratch = Path(os.environ.get("VM_SCRATCH", "/tmp"))
        self.procs.append(subprocess.Popen(
            ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
             "--no-hosts", "--bind-interfaces", "--user=root",
             f"--listen-address={LAN_IP}", f"--listen-address={OUTSIDE_DNS}",
             "--except-interface=lo", f"--pid-file={scratch}/dnsmasq.pid",
             f"--address=/{NAME}/{self.dnsmasq_answer}", f"--address=/{OTHER}/{DNSMASQ_ANSWER}",
             f"--mx-host={NAME},mail.{NAME},10"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for _ in range(50):
            if run("dig", "+short", "+time=1", "+tries=1", f"@{LAN_IP}", OTHER,
                   check=False).stdout.strip() == DNSMASQ_ANSWER:
                return
            time.sleep(0.1)
        raise AssertionError("dnsmasq did not come up")

    def _web(self):
        seen = self.web_seen

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                seen.append((self.connection.getsockname()[0], self.path))
                body = b"router web server\n"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        ThreadingHTTPServer.allow_reuse_address = True
        self.web = ThreadingHTTPServer(("0.0.0.0", 80), Handler)
        self.web.daemon_threads = True
        threading.Thread(target=self.web.serve_forever, daemon=True).start()

    def down(self):
        self.web.shutdown()
        self.web.server_close()
        for p in self.procs:
            p.terminate()
            p.wait()
        for ns, *_ in CLIENTS:
            run("ip", "netns", "del", ns, check=False)
        run("ip", "link", "del", "br-lan", check=False)
        run("ip", "link", "del", "wan0", check=False)

    # ---- clients ----

    def dig(self, server, name, qtype="A", ns="lc1", port=53, extra=()):
        r = ns_run(ns, "dig", f"@{server}", "-p", str(port), "+time=2", "+tries=1",
                   name, qtype, *extra, check=False)
        return Dig(r.stdout)

    def curl(self, url, ns="lc1", resolve=None, extra=()):
        args = ["curl", "-s", "-S", "-m", "5", "-i", "--noproxy", "*"]
        if resolve:
            args += ["--resolve", resolve]
        r = ns_run(ns, *args, *extra, url, check=False)
        return r.returncode, r.stdout


_ASK = r"""
import json, socket, struct, sys
dst, port, payload, wait, group = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
fam = socket.AF_INET6 if ":" in dst else socket.AF_INET
s = socket.socket(fam, socket.SOCK_DGRAM)
s.bind(("::" if fam == socket.AF_INET6 else "0.0.0.0", 0))
if fam == socket.AF_INET:
    s.setsockopt(socket.IPPROTO_IP, 12, 1)  # IP_RECVTTL
if group == "1":
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(dst) + socket.inet_aton("0.0.0.0"))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
s.settimeout(wait)
s.sendto(payload, (dst, port))
out = []
try:
    while True:
        data, anc, _, peer = s.recvmsg(4096, 64)
        ttl = [struct.unpack("=i", d)[0] for lvl, t, d in anc if t == 2]  # IP_TTL
        out.append([peer[0], ttl[0] if ttl else None, data.hex()])
except OSError:
    pass
print(json.dumps(out))
"""


def ask(ns, dst, payload, port=53, wait=1.0, group=False):
    """Sends payload as one UDP datagram from a client (joined to the group
    dst when group is set) and returns every answer that came within `wait`
    seconds as (source address, IP TTL, bytes)."""
    out = ns_run(ns, "/usr/bin/python3", "-c", _ASK, dst, port, payload.hex(), wait,
                 "1" if group else "0").stdout
    return [(src, ttl, bytes.fromhex(h)) for src, ttl, h in json.loads(out)]


def wire(name):
    return b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))


def query(name, qtype=1, qid=0x1234, flags=0x0100, qdcount=1, root=True):
    body = wire(name) + (b"\0" if root else b"") + struct.pack("!HH", qtype, 1)
    return struct.pack("!HHHHHH", qid, flags, qdcount, 0, 0, 0) + body


def exchange(ns, dst, payload, port=53, timeout=2.0, proto=socket.SOCK_DGRAM):
    """Sends payload from client ns to dst:port (UDP, or TCP: a connection,
    the payload, and everything until the other side closes) and returns
    the first answer (b"" when none came), without starting a process."""
    fam = socket.AF_INET6 if ":" in dst else socket.AF_INET

    def go():
        s = socket.socket(fam, proto)
        s.settimeout(timeout)
        try:
            if proto == socket.SOCK_DGRAM:
                s.sendto(payload, (dst, port))
                return s.recvfrom(4096)[0]
            s.connect((dst, port))
            s.sendall(payload)
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    return data
                data += chunk
        except OSError:
            return b""
        finally:
            s.close()
    return in_netns(ns, go)


def http_get(host, path="/", ns="lc1", dst=LAN_IP):
    """The whole answer to GET path with Host host from dst:80, as text."""
    req = f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()
    return exchange(ns, dst, req, port=80, timeout=5.0,
                    proto=socket.SOCK_STREAM).decode("latin-1")


def answer_address(data):
    """(address, TTL) of the one A or AAAA record of a DNS answer, or None."""
    import dns.exception
    import dns.message
    try:
        m = dns.message.from_wire(data, ignore_trailing=True)
    except dns.exception.DNSException:
        return None
    if len(m.answer) != 1:
        return None
    rr = m.answer[0]
    return rr[0].to_text(), rr.ttl


# ---- all four modules at once (stress loops and their checks) ----

# loginredirect answers NAME first (its hook runs before logindns'), so
# logindns gets the alternative name to answer.
ALL_PARAMS = {
    "loginlib": (),
    "logindns": (f"lan_ip={LAN_IP}", f"lan_ip_6={LAN_IP6}", f"dut_domain={ALT_NAME}",
                 "ignore_me=0"),
    "loginredirect": (f"lan_ip={LAN_IP}", f"rediect_url=http://{LAN_IP}/login.html"),
    "conflicttip": (f"conflict_ip={CONFLICT_IP}", f"qz_domain={NAME}"),
}


def load_all(*names):
    for name in names or MODULES:
        if not vmkmod.loaded(name):
            err = finit(name, " ".join(ALL_PARAMS[name]))
            assert err == 0, (name, err)


def all_work(lan, tip=True):
    """Every module answers what it should and everything else flows: the
    login name (loginredirect) and the alternative one over IPv4 and IPv6
    (logindns), the redirect page, the tip page once (needs connection
    tracking), other names and pages from the router's own servers."""
    a = answer_address(exchange("lc1", OUTSIDE_DNS, query(NAME)))
    assert a == (LAN_IP, 60), a
    a = answer_address(exchange("lc2", OUTSIDE_DNS, query(ALT_NAME)))
    assert a == (LAN_IP, 0), a
    a = answer_address(exchange("lc1", LAN_IP6, query(ALT_NAME, 28)))
    assert a == (LAN_IP6, 0), a
    assert answer_address(exchange("lc1", OUTSIDE_DNS, query(OTHER))) == (DNSMASQ_ANSWER, 0)
    page = http_get(NAME)
    assert page.startswith("HTTP/1.1 200 OK\r\n") and f"http://{LAN_IP}/login.html" in page, page
    assert "router web server" in http_get(NAME, "/index.html")
    if tip:
        page = http_get("x", "/tip", ns="lc2", dst=CONFLICT_IP)
        assert page.startswith("HTTP/1.1 503 Service Unavailable\r\n"), page
        assert "router web server" in http_get("x", "/after", ns="lc2", dst=CONFLICT_IP)


def dns_code(dst, name, qtype=1):
    """Worker code: one query, its answer awaited briefly."""
    q = query(name, qtype)
    fam = "AF_INET6" if ":" in dst else "AF_INET"
    return (f"import socket\n"
            f"s = socket.socket(socket.{fam}, socket.SOCK_DGRAM)\n"
            f"s.settimeout(0.5)\n"
            f"s.sendto({q!r}, ({dst!r}, 53))\n"
            f"try:\n    s.recv(512)\nfinally:\n    s.close()\n")


def http_code(host, path="/", dst=LAN_IP, payload=True):
    """Worker code: one request (or, without payload, a connection only)."""
    req = f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode() if payload else b""
    return (f"import socket\n"
            f"s = socket.create_connection(({dst!r}, 80), timeout=1)\n"
            f"try:\n    s.sendall({req!r})\n    {'s.recv(200)' if payload else 'pass'}\n"
            f"finally:\n    s.close()\n")


# ---- frames seen by a client ----


class Capture:
    """Every frame a client's eth0 sends or receives while open."""

    def __init__(self, ns):
        def make():
            sk = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
            sk.bind(("eth0", 0))
            sk.settimeout(0.1)
            return sk
        self.sk = in_netns(ns, make)
        self.frames, self.stop = [], False
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while not self.stop:
            try:
                self.frames.append(self.sk.recv(65536))
            except socket.timeout:
                pass

    def close(self):
        time.sleep(0.3)
        self.stop = True
        self.thread.join()
        self.sk.close()
        return self.frames


def tcp_segments(frames):
    """IPv4 TCP segments among Ethernet frames, one dict each."""
    out = []
    for f in frames:
        if len(f) < 34 or f[12:14] != b"\x08\x00" or f[23] != 6:
            continue
        ip = f[14:]
        ihl = 4 * (ip[0] & 15)
        tot = struct.unpack("!H", ip[2:4])[0]
        tcp = ip[ihl:tot]
        doff = 4 * (tcp[12] >> 4)
        out.append(dict(src=socket.inet_ntoa(ip[12:16]), dst=socket.inet_ntoa(ip[16:20]),
                        sport=struct.unpack("!H", tcp[0:2])[0],
                        dport=struct.unpack("!H", tcp[2:4])[0],
                        seq=struct.unpack("!I", tcp[4:8])[0], ack=struct.unpack("!I", tcp[8:12])[0],
                        flags=tcp[13], doff=doff, payload=tcp[doff:], ip=ip[:ihl], tcp=tcp))
    return out


def sockets_in_state(ns, state, dst):
    """Client sockets to dst (addr:port) in a TCP state ("last-ack", ...)."""
    out = ns_run(ns, "ss", "-Htan", "state", state, "dst", dst).stdout
    return [line for line in out.splitlines() if line.strip()]
