"""Helpers of the threatblock VM suite: the netlink rule channel, network
namespaces for a LAN client and remote servers around the router's own
namespace, sockets opened inside a namespace, raw frames and /proc access.

Nothing here touches the system at import time (the host imports the suite
to collect its cases)."""
import ipaddress
import os
import socket
import struct
import subprocess
import threading
import time
from pathlib import Path

from vmnetns import in_netns  # noqa: F401  (sockets opened inside a namespace)

# An exchange that should complete gets OK_WAIT seconds (slow emulated CI
# machines); one that should be dropped is given up after BLOCK_WAIT.
OK_WAIT, BLOCK_WAIT = 3.0, 0.5
UNIT = 31  # the suite loads threatblock with netlink_unit=31 (Debian allows 0..31)
NLM_F_REQUEST, NLM_F_ACK = 0x1, 0x4
NLMSG_ERROR = 2
RECORD = 272
PROC = Path("/proc/block")


def run(*cmd, check=True):
    r = subprocess.run([str(c) for c in cmd], capture_output=True, text=True)
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, cmd))}: {r.returncode} {r.stderr}")
    return r


def native_ip4(addr):
    """An IPv4 address as the rule key holds it: a native-order 32-bit number."""
    return struct.pack("=I", int(ipaddress.IPv4Address(addr)))


def key(dst=None, src=None, v6=False, sport=0, dport=0, proto=0, reserved=b"\0\0\0"):
    def ip(a):
        if a is None:
            return bytes(16)
        return ipaddress.IPv6Address(a).packed if v6 else native_ip4(a) + bytes(12)
    return (struct.pack("=B", 1 if v6 else 0) + reserved + ip(src) + ip(dst)
            + struct.pack("=HHB", sport, dport, proto) + b"\0\0\0")


def rule_msg(dst=None, src=None, v6=False, sport=0, dport=0, proto=0, reason=0,
             aging=0, text=b"", cat=0):
    k = key(dst, src, v6, sport, dport, proto)
    assert len(k) == 44
    return (struct.pack("=BBH", reason, 0, aging) + k + text.ljust(256, b"\0")[:256]
            + struct.pack("=I", cat))


class Channel:
    """A user-space client of the rule channel."""

    def __init__(self, timeout=2.0):
        self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, UNIT)
        self.sock.bind((0, 0))
        self.sock.settimeout(timeout)
        self.seq = 100

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, mtype, payload=b"", flags=NLM_F_REQUEST | NLM_F_ACK, length=None):
        self.seq += 1
        if length is None:
            length = 16 + len(payload)
        self.sock.send(struct.pack("=IHHII", length, mtype, flags, self.seq, 0) + payload)
        return self.seq

    def reply(self):
        """(status, echoed header, echoed payload) of the next acknowledgement."""
        data = self.sock.recv(1 << 20)
        length, mtype, _, seq, _ = struct.unpack_from("=IHHII", data)
        assert mtype == NLMSG_ERROR, mtype
        assert seq == self.seq
        status = struct.unpack_from("=i", data, 16)[0]
        echoed = data[20:36]
        # The copy of the request is padded to 4 bytes; its own header says how long it is.
        end = min(length, 36 + max(struct.unpack_from("=I", echoed)[0] - 16, 0))
        return status, echoed, data[36:end]

    def request(self, mtype, payload=b"", **kw):
        self.send(mtype, payload, **kw)
        return self.reply()

    def silent(self, wait=0.5):
        """True when no answer arrives within `wait` seconds."""
        self.sock.settimeout(wait)
        try:
            self.sock.recv(1 << 20)
            return False
        except (socket.timeout, BlockingIOError):
            return True
        finally:
            self.sock.settimeout(2.0)

    def add(self, **kw):
        return self.request(2, rule_msg(**kw))[0]

    def delete(self, **kw):
        return self.request(3, rule_msg(**kw))[0]


def text_of(payload):
    """A NUL-terminated reply text written over the request."""
    return payload.split(b"\0", 1)[0].decode()


def proc_write(name, data):
    """Writes bytes in one write(2); returns its result or -errno."""
    fd = os.open(PROC / name, os.O_WRONLY)
    try:
        return os.write(fd, data)
    except OSError as e:
        return -e.errno
    finally:
        os.close(fd)


def command(name, ch):
    assert proc_write(name, ch.encode() + b"\n") == 2


def flush_all():
    command("block_rule", "f")
    command("block_log", "f")
    command("block_rule", "S")


def rules():
    """Rows of /proc/block/block_rule split into columns (tabs collapsed)."""
    lines = (PROC / "block_rule").read_text().splitlines()[1:]
    return [line.split() for line in lines]


class Net:
    """A LAN client and a server host, each in its own namespace, wired by veth
    to the router's (initial) namespace, which forwards between them."""

    CLIENT4, ROUTER4_C, ROUTER4_S = "10.77.1.2", "10.77.1.1", "10.77.2.1"
    SERVER4 = ["10.77.2.2", "10.77.2.3", "10.77.2.4", "10.77.2.5"]
    CLIENT6, SERVER6 = "fd77:1::2", ["fd77:2::2", "fd77:2::3", "fd77:2::4"]
    CLIENT_MAC = "02:00:00:77:01:02"

    def __init__(self, queues=1):
        sfx = f"{os.getpid() % 10000}"
        # veth queues per direction (several senders spread over them)
        self.queues = queues
        self.cns, self.sns = f"tbc{sfx}", f"tbs{sfx}"
        self.rc, self.rs = f"tbr0{sfx}", f"tbr1{sfx}"
        self.threads = []
        self.socks = []

    def up(self):
        c, s = self.cns, self.sns
        run("ip", "netns", "add", c)
        run("ip", "netns", "add", s)
        q = ["numtxqueues", str(self.queues), "numrxqueues", str(self.queues)]
        run("ip", "link", "add", self.rc, *q, "type", "veth", "peer", "name", "eth0", *q, "netns", c)
        run("ip", "link", "add", self.rs, *q, "type", "veth", "peer", "name", "eth0", *q, "netns", s)
        run("ip", "-n", c, "link", "set", "eth0", "address", self.CLIENT_MAC)
        run("ip", "addr", "add", f"{self.ROUTER4_C}/24", "dev", self.rc)
        run("ip", "addr", "add", f"{self.ROUTER4_S}/24", "dev", self.rs)
        run("ip", "addr", "add", "fd77:1::1/64", "dev", self.rc, "nodad")
        run("ip", "addr", "add", "fd77:2::1/64", "dev", self.rs, "nodad")
        run("ip", "-n", c, "addr", "add", f"{self.CLIENT4}/24", "dev", "eth0")
        run("ip", "-n", c, "addr", "add", f"{self.CLIENT6}/64", "dev", "eth0", "nodad")
        for a in self.SERVER4:
            run("ip", "-n", s, "addr", "add", f"{a}/24", "dev", "eth0")
        for a in self.SERVER6:
            run("ip", "-n", s, "addr", "add", f"{a}/64", "dev", "eth0", "nodad")
        for ns in (c, s):
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "link", "set", "eth0", "up")
        for dev in (self.rc, self.rs):
            run("ip", "link", "set", dev, "up")
        run("ip", "-n", c, "route", "add", "default", "via", self.ROUTER4_C)
        run("ip", "-n", c, "-6", "route", "add", "default", "via", "fd77:1::1")
        run("ip", "-n", s, "route", "add", "default", "via", self.ROUTER4_S)
        run("ip", "-n", s, "-6", "route", "add", "default", "via", "fd77:2::1")
        run("sysctl", "-qw", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1")
        self.router_mac = Path(f"/sys/class/net/{self.rc}/address").read_text().strip()
        # Echo servers on every server address, TCP 5000 and 80, UDP 5001;
        # the client listens on TCP 6000 for connections from the servers.
        for fam, any_addr in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
            for port in (5000, 80):
                self._serve_tcp(s, fam, any_addr, port)
            self._serve_udp(s, fam, any_addr, 5001)
            self._serve_tcp(c, fam, any_addr, 6000)
        # Neighbours resolved up front, so that a first blocked packet is not an ARP miss.
        for a in self.SERVER4 + self.SERVER6:
            assert any(self.tcp(a, 5000, timeout=1.0) for _ in range(10)), f"no path to {a}"
        return self

    def down(self):
        for sk in self.socks:
            sk.close()
        run("ip", "link", "del", self.rc, check=False)
        run("ip", "link", "del", self.rs, check=False)
        run("ip", "netns", "del", self.cns, check=False)
        run("ip", "netns", "del", self.sns, check=False)

    def _listener(self, ns, fam, kind, addr, port):
        def make():
            sk = socket.socket(fam, kind)
            sk.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if fam == socket.AF_INET6:
                sk.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            sk.bind((addr, port))
            return sk
        sk = in_netns(ns, make)
        self.socks.append(sk)
        return sk

    def _serve_tcp(self, ns, fam, addr, port):
        sk = self._listener(ns, fam, socket.SOCK_STREAM, addr, port)
        sk.listen(64)

        def loop():
            while True:
                try:
                    conn, _ = sk.accept()
                except OSError:
                    return
                conn.settimeout(2)
                try:
                    data = conn.recv(100)
                    conn.sendall(data)
                except OSError:
                    pass
                conn.close()
        t = threading.Thread(target=loop, daemon=True)
        t.start()

    def _serve_udp(self, ns, fam, addr, port):
        sk = self._listener(ns, fam, socket.SOCK_DGRAM, addr, port)

        def loop():
            while True:
                try:
                    data, peer = sk.recvfrom(100)
                    sk.sendto(data, peer)
                except OSError:
                    return
        threading.Thread(target=loop, daemon=True).start()

    # ---- client actions (True when the exchange completed) ----

    def _exchange_tcp(self, ns, dst, port, src=None, timeout=OK_WAIT):
        fam = socket.AF_INET6 if ":" in dst else socket.AF_INET

        def make():
            sk = socket.socket(fam, socket.SOCK_STREAM)
            if src:
                sk.bind((src, 0))
            return sk
        sk = in_netns(ns, make)
        sk.settimeout(timeout)
        try:
            sk.connect((dst, port))
            sk.sendall(b"ping")
            return sk.recv(10) == b"ping"
        except OSError:
            return False
        finally:
            sk.close()

    def tcp(self, dst, port=5000, timeout=OK_WAIT):
        return self._exchange_tcp(self.cns, dst, port, timeout=timeout)

    def tcp_from_server(self, src, dst=None, timeout=OK_WAIT):
        return self._exchange_tcp(self.sns, dst or self.CLIENT4, 6000, src=src, timeout=timeout)

    def udp(self, dst, port=5001, timeout=OK_WAIT):
        fam = socket.AF_INET6 if ":" in dst else socket.AF_INET
        sk = in_netns(self.cns, lambda: socket.socket(fam, socket.SOCK_DGRAM))
        sk.settimeout(timeout)
        try:
            sk.sendto(b"hello", (dst, port))
            return sk.recvfrom(100)[0] == b"hello"
        except OSError:
            return False
        finally:
            sk.close()

    # ---- raw frames ----

    def capture(self):
        """A packet socket on the server's interface (frames seen there)."""
        def make():
            sk = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
            sk.bind(("eth0", 0))
            sk.settimeout(0.2)
            return sk
        return in_netns(self.sns, make)

    def send_frame(self, ethertype, payload):
        """Sends one Ethernet frame from the client to the router's interface."""
        def make():
            sk = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
            sk.bind(("eth0", 0))
            return sk
        sk = in_netns(self.cns, make)
        try:
            frame = (bytes.fromhex(self.router_mac.replace(":", ""))
                     + bytes.fromhex(self.CLIENT_MAC.replace(":", ""))
                     + struct.pack("!H", ethertype) + payload)
            sk.send(frame)
        finally:
            sk.close()
        time.sleep(0.05)


def frames(sk, wait=1.0):
    """Frames read from a capture socket until `wait` seconds of quiet."""
    out, end = [], time.monotonic() + wait
    while time.monotonic() < end:
        try:
            out.append(sk.recv(65536))
        except socket.timeout:
            pass
    return out


def tcp_syns(frames_seen, dport):
    """TCP SYN segments (without ACK) to dport among Ethernet frames, IPv4 or
    IPv6 (without extension headers)."""
    n = 0
    for f in frames_seen:
        if len(f) >= 14 + 20 and f[12:14] == b"\x08\x00" and f[14 + 9] == 6:
            tcp = f[14 + 4 * (f[14] & 15):]
        elif len(f) >= 14 + 40 and f[12:14] == b"\x86\xdd" and f[14 + 6] == 6:
            tcp = f[14 + 40:]
        else:
            continue
        if len(tcp) >= 14 and struct.unpack("!H", tcp[2:4])[0] == dport and tcp[13] & 0x12 == 0x02:
            n += 1
    return n


class Probe:
    """The tbprobe test module: counts redirect and flush calls."""

    PARAMS = Path("/sys/module/tbprobe/parameters")

    def __init__(self, ko):
        self.ko = ko

    def load(self):
        run("insmod", self.ko)
        return self

    def unload(self):
        run("rmmod", "tbprobe")

    def get(self, name):
        return int((self.PARAMS / name).read_text())

    def set(self, name, value):
        (self.PARAMS / name).write_text(value)

    def counts(self):
        return {n: self.get(n) for n in ("redirect_rule", "redirect_security", "redirect_other",
                                          "flush_count")}
