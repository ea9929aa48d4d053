"""A test LAN for the host-name tests: a router namespace with br-lan and
client namespaces on veth ports, and the responders that run in the clients:
Samba's nmbd, avahi-daemon and fake_responder.py. Everything started here is
stopped and every namespace deleted by close()."""
import os
import random
import shutil
import signal
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
BUILD = os.environ.get("BUILD_DIR", os.path.join(REPO, "build"))
NAMES_TOOL = os.path.join(BUILD, "bin", "names_tool")
SUBNET = "192.168.77"
ROUTER_IP = SUBNET + ".1"


def sh(*argv, check=True, **kw):
    return subprocess.run(argv, check=check, capture_output=True, text=True, **kw)


class Responders:
    """nmbd, avahi-daemon and fake_responder.py started in client namespaces;
    `peer` is a namespace on the same LAN from which readiness is checked."""

    def __init__(self, peer):
        self.peer = peer
        self.procs = []
        self.work = tempfile.mkdtemp(prefix="names-resp-")

    def spawn(self, netns, argv):
        """Runs argv in the namespace; its output goes to a file of its own,
        never a pipe that a chatty daemon could fill."""
        out = os.path.join(self.work, "out-%d.log" % len(self.procs))
        with open(out, "w") as f:
            p = subprocess.Popen(["ip", "netns", "exec", netns] + list(argv), stdout=f,
                                 stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                 start_new_session=True)
        p.output_path = out
        self.procs.append(p)
        return p

    @staticmethod
    def output(proc):
        with open(proc.output_path, errors="replace") as f:
            return f.read()

    def wait_for_line(self, proc, text, timeout=20):
        """Waits until the process's output holds `text`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.output(proc):
                return
            if proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("no %r from %s; output:\n%s" % (text, proc.args, self.output(proc)))

    def nmbd(self, netns, ip, netbios_name, wait=True):
        d = os.path.join(self.work, "nmbd-" + netns)
        for sub in ("lock", "state", "cache", "pid", "private", "ncalrpc", "sock"):
            os.makedirs(os.path.join(d, sub))
        conf = os.path.join(d, "smb.conf")
        with open(conf, "w") as f:
            f.write("[global]\n"
                    "netbios name = %s\nworkgroup = NAMESTEST\n"
                    "interfaces = eth0\nbind interfaces only = yes\n"
                    "lock directory = {d}/lock\nstate directory = {d}/state\n"
                    "cache directory = {d}/cache\npid directory = {d}/pid\n"
                    "private dir = {d}/private\nncalrpc dir = {d}/ncalrpc\n"
                    "nmbd:socket dir = {d}/sock\n".format(d=d) % netbios_name)
        p = self.spawn(netns, ["nmbd", "--foreground", "--no-process-group", "--debug-stdout",
                               "-d1", "-s", conf])
        if wait:
            self.wait_nmbd(p, netns, ip, netbios_name)
        return p

    def wait_nmbd(self, p, netns, ip, netbios_name):
        """Ready once it answers a node status query from the peer."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            r = sh("ip", "netns", "exec", self.peer, "nmblookup", "-A", ip, check=False)
            if netbios_name.upper() in r.stdout:
                return
            assert p.poll() is None, "nmbd ended: %s" % self.output(p)
            time.sleep(0.3)
        raise AssertionError("nmbd in %s never answered" % netns)

    def avahi(self, netns, host_name, wait=True, dbus=False):
        d = os.path.join(self.work, "avahi-" + netns)
        os.makedirs(d)
        conf = os.path.join(d, "avahi-daemon.conf")
        with open(conf, "w") as f:
            f.write("[server]\nhost-name=%s\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\n"
                    "allow-interfaces=%s\nenable-dbus=%s\nratelimit-interval-usec=0\n"
                    "[wide-area]\nenable-wide-area=no\n"
                    "[publish]\npublish-addresses=yes\npublish-hinfo=no\npublish-workstation=no\n"
                    "[reflector]\nenable-reflector=no\n"
                    % (host_name, "br-lan" if dbus else "eth0", "yes" if dbus else "no"))
        # Its pid file and socket live in /run: give it a private one. With
        # dbus it also gets a system bus of its own, for avahi's tools: they
        # find it through DBUS_SYSTEM_BUS_ADDRESS (see bus_address()).
        script = "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && "
        if dbus:
            bus = os.path.join(d, "bus.conf")
            with open(bus, "w") as f:
                f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"'
                        ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                        "<busconfig><type>system</type>"
                        "<listen>unix:path=%s</listen>"
                        '<auth>EXTERNAL</auth><policy context="default">'
                        '<allow user="*"/><allow own="*"/><allow send_type="method_call"/>'
                        '<allow send_destination="*"/><allow receive_sender="*"/>'
                        "</policy></busconfig>\n" % self.bus_socket(netns))
            script += ("export DBUS_SYSTEM_BUS_ADDRESS=%s; dbus-daemon --config-file=%s --nofork & "
                       "while [ ! -S %s ]; do sleep 0.05; done; "
                       % (self.bus_address(netns), bus, self.bus_socket(netns)))
        script += ("exec avahi-daemon --no-drop-root --no-chroot --no-rlimits "
                   "--no-proc-title -f " + conf)
        p = self.spawn(netns, ["unshare", "-m", "sh", "-c", script])
        if wait:
            self.wait_for_line(p, "Server startup complete")
        return p

    def bus_socket(self, netns):
        return os.path.join(self.work, "avahi-" + netns, "bus")

    def bus_address(self, netns):
        return "unix:path=" + self.bus_socket(netns)

    def fake(self, netns, ip, nbns=None, mdns=None, nbns_from=None, mdns_without_question=False):
        """fake_responder.py in the client; returns its query log's path."""
        log = os.path.join(self.work, "fake-%s-%d.log" % (netns, len(self.procs)))
        open(log, "w").close()
        argv = ["/usr/bin/python3", os.path.join(HERE, "fake_responder.py"), "--ip", ip, "--log", log]
        if nbns is not None:
            argv += ["--nbns", nbns.hex()]
        if mdns is not None:
            argv += ["--mdns", mdns.hex()]
        if nbns_from is not None:
            argv += ["--nbns-from", nbns_from]
        if mdns_without_question:
            argv += ["--mdns-without-question"]
        self.wait_for_line(self.spawn(netns, argv), "ready")
        return log

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        shutil.rmtree(self.work, ignore_errors=True)


class Lan:
    """Router namespace with br-lan at ROUTER_IP and client namespaces."""

    def __init__(self):
        self.tag = "%d%04x" % (os.getpid() % 100000, random.getrandbits(16))
        self.router = "nmr" + self.tag
        self.clients = []
        sh("ip", "netns", "add", self.router)
        self.responders = Responders(self.router)
        self.ns(self.router, "ip", "link", "set", "lo", "up")
        self.ns(self.router, "ip", "link", "add", "br-lan", "type", "bridge")
        self.ns(self.router, "ip", "addr", "add", ROUTER_IP + "/24", "dev", "br-lan")
        self.ns(self.router, "ip", "link", "set", "br-lan", "up")

    def ns(self, netns, *argv, check=True):
        return sh("ip", "netns", "exec", netns, *argv, check=check)

    def add_client(self, host):
        """Client namespace with address SUBNET.host on its eth0."""
        name = "nmc%s-%d" % (self.tag, host)
        ip = "%s.%d" % (SUBNET, host)
        sh("ip", "netns", "add", name)
        self.clients.append(name)
        port = "p%d" % host
        sh("ip", "link", "add", port, "netns", self.router, "type", "veth",
           "peer", "name", "eth0", "netns", name)
        self.ns(self.router, "ip", "link", "set", port, "master", "br-lan", "up")
        self.ns(name, "ip", "link", "set", "lo", "up")
        self.ns(name, "ip", "addr", "add", ip + "/24", "dev", "eth0")
        self.ns(name, "ip", "link", "set", "eth0", "up")
        return name, ip

    def close(self):
        self.responders.close()
        for name in self.clients + [self.router]:
            sh("ip", "netns", "del", name, check=False)


def query_counts(log):
    with open(log) as f:
        lines = f.read().split()
    return lines.count("nbns"), lines.count("mdns")
