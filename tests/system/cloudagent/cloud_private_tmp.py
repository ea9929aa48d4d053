"""A mount namespace with its own empty /tmp, so that the agent's fixed paths
(/tmp/cloud.pid, /tmp/cloudagent, the /tmp/log.* markers) never touch the
host's /tmp nor another test's."""
import os
import signal
import subprocess


class PrivateTmp:
    def __init__(self):
        # A sleeping process holds the namespace; commands join it with nsenter.
        self.holder = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             "mount -t tmpfs -o mode=1777 tmpfs /tmp && echo ready && exec sleep 86400"],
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
