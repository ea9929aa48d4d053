"""A mount namespace with its own empty /tmp, so that the agent's fixed paths
(/tmp/cloud.pid, /tmp/cloudagent, the /tmp/log.* markers) never touch the
host's /tmp nor another test's."""
import os
import signal
import subprocess
import time


# Inside the namespace: a private /tmp; /etc/hosts and /etc/resolv.conf of its
# own (names resolve only through the test's hosts file, never through DNS);
# with scripts, /usr/lib as an overlay whose upper layer is a tmpfs, so that
# /usr/lib/lua/cloud_dispatcher.lua can be a test script while the host's /usr
# stays untouched.
SETUP = """set -e
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs tmpfs /mnt
printf '127.0.0.1 localhost\\n' > /mnt/hosts
: > /mnt/resolv.conf
mount --bind /mnt/hosts /etc/hosts
mount --bind /mnt/resolv.conf /etc/resolv.conf
"""
SCRIPTS = """mkdir -p /mnt/usrlib/upper /mnt/usrlib/work
mount -t overlay overlay -o lowerdir=/usr/lib,upperdir=/mnt/usrlib/upper,workdir=/mnt/usrlib/work /usr/lib
mkdir -p /usr/lib/lua
"""


class PrivateTmp:
    def __init__(self, scripts=False):
        # A sleeping process holds the namespace; commands join it with nsenter.
        setup = SETUP + (SCRIPTS if scripts else "") + "echo ready\nexec sleep 86400\n"
        self.holder = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c", setup],
            stdout=subprocess.PIPE)
        line = self.holder.stdout.readline()
        if line.strip() != b"ready":
            self.holder.kill()
            raise RuntimeError("could not make a private /tmp")

    def path(self, inside):
        """The host-side path of a path inside the namespace."""
        return f"/proc/{self.holder.pid}/root{inside}"

    def command(self, argv):
        # nsenter execs the program without forking: the pid is the program's.
        return ["nsenter", "-t", str(self.holder.pid), "-m", "--", *argv]

    def popen(self, argv, **kw):
        return subprocess.Popen(self.command(argv), **kw)

    def run(self, argv, timeout=30, **kw):
        return subprocess.run(self.command(argv), timeout=timeout, **kw)

    def write_hosts(self, names, address="127.0.0.1"):
        with open(self.path("/etc/hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n" + "".join(f"{address} {n}\n" for n in names))

    def touch(self, inside, text=""):
        with open(self.path(inside), "w") as f:
            f.write(text)

    def exists(self, inside):
        return os.path.lexists(self.path(inside))

    def read(self, inside):
        with open(self.path(inside), "rb") as f:
            return f.read()

    def close(self):
        self.holder.send_signal(signal.SIGKILL)
        self.holder.wait()
        self.holder.stdout.close()


def agent_config(**overrides):
    """A complete agent configuration; a None value drops the key."""
    cloud = {"sefDomain": "sef.cloud.test", "sefPort": 50443, "cloudSvrDefPort": 443,
             "defaultSvr": "default.cloud.test", "defaultPort": 8443, "defaultValidTime": 3600}
    default = {"heartbeat_interval_ms": 30000, "request_timeout_ms": 5000,
               "max_message_number": 40, "max_client_number": 8,
               "reconnect_timewait_max_ms": 1024000, "reconnect_cachedsvr_max_times": 5,
               "reconnect_defaultsvr_max_times": 5, "reconnect_random_time_min_ms": 2000,
               "reconnect_random_time_max_ms": 256000,
               "short_connect_recycle_interval_ms": 86400000,
               "service_file": "/tmp/cloud_service.cfg", "cer_file": "/etc/cloud/ca.pem"}
    for key, value in overrides.items():
        target = cloud if key in cloud else default
        if value is None:
            target.pop(key, None)
        else:
            target[key] = value
    return {"cloud": cloud, "default": default}


def start_agent(ns, agent_bin, config, stdout=subprocess.PIPE, timeout=20, env=None):
    """Starts the agent in ns and returns once it holds its lock."""
    proc = ns.popen([str(agent_bin), "-c", str(config)], stdout=stdout, text=True, env=env)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if ns.exists("/tmp/cloud.pid") and ns.read("/tmp/cloud.pid").endswith(b"\0"):
            return proc
        if proc.poll() is not None:
            raise RuntimeError(f"agent ended with {proc.returncode}")
        time.sleep(0.02)
    proc.kill()
    raise RuntimeError("agent did not take its lock")
