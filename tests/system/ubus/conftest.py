"""Fixtures for the ubus system tests: a private bus daemon and test servers."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from ubus_tools import BUILD, read_line, tool

TEST_SERVER = BUILD / "bin" / "ubus_test_server"


class Bus:
    def __init__(self):
        # Short directory: a Unix socket path must stay under 108 bytes.
        self.dir = Path(tempfile.mkdtemp(prefix="ub"))
        os.chmod(self.dir, 0o755)
        self.sock = str(self.dir / "ubus.sock")
        self.daemon = None
        self.servers = []

    def start_daemon(self):
        self.daemon = subprocess.Popen([tool("ubusd"), "-s", self.sock],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.connect(self.sock)
                    s.recv(12)
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("ubusd did not come up")

    def stop_daemon(self, sig=signal.SIGTERM):
        self.daemon.send_signal(sig)
        self.daemon.wait(timeout=5)

    def spawn_server(self, *args):
        if not TEST_SERVER.exists():
            pytest.fail(f"{TEST_SERVER} not built (make build)")
        p = subprocess.Popen([str(TEST_SERVER), "-s", self.sock, *args],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.servers.append(p)
        return p

    def start_server(self, *args, process=None):
        """Starts ubus_test_server (or takes a spawned one) until it has published.

        Returns (process, object id as text)."""
        p = process or self.spawn_server(*args)
        line = p.stdout.readline()
        assert line.startswith("ready "), (line, p.stderr.read() if p.poll() is not None else "")
        return p, line.split()[1]

    @property
    def ubus_path(self):
        return tool("ubus")

    def spawn(self, argv):
        """A long-running process whose output is read line by line (read_line)."""
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0,
                             stdin=subprocess.DEVNULL)
        self.servers.append(p)
        return p

    def spawn_ubus(self, *args):
        return self.spawn([self.ubus_path, "-s", self.sock, *args])

    def spawn_watcher(self, *args):
        """ubus_test_server read with read_line; returns (process, object id)."""
        if not TEST_SERVER.exists():
            pytest.fail(f"{TEST_SERVER} not built (make build)")
        p = self.spawn([str(TEST_SERVER), "-s", self.sock, *args])
        line = read_line(p)
        assert line.startswith("ready "), line
        return p, line.split()[1]

    def ubus(self, *args, timeout=20):
        return subprocess.run([self.ubus_path, "-s", self.sock, *args], capture_output=True,
                              text=True, timeout=timeout, stdin=subprocess.DEVNULL)

    def close(self):
        for p in self.servers:
            if p.poll() is None:
                p.kill()
            p.wait()
            p.stdout.close()
            p.stderr.close()
        if self.daemon and self.daemon.poll() is None:
            self.daemon.kill()
        if self.daemon:
            self.daemon.wait()
            self.daemon.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def bus():
    b = Bus()
    try:
        b.start_daemon()
        yield b
    finally:
        b.close()


@pytest.fixture
def served(bus):
    """A bus with the object "test" published; yields (bus, object id)."""
    _, oid = bus.start_server()
    return bus, oid
