"""ubusd: callers and servers that go away, restarts, access rights and bad input."""
import os
import signal
import socket
import struct
import subprocess
import time

import pytest


def test_server_dies_mid_call(served):
    bus, _ = served
    r = bus.ubus("-t", "2", "call", "test", "die")
    # Nobody sends a status for a call whose server vanished: the caller times out.
    assert (r.returncode, r.stderr) == (
        249, "Command failed: ubus call test die (Request timed out)\n")
    r = bus.ubus("list")
    assert (r.returncode, r.stdout) == (0, "")


def wait_exit(p, seconds):
    try:
        return p.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        return None


def test_daemon_restart_and_connection_loss(bus):
    keeps, _ = bus.start_server("-o", "keeps")
    ends, _ = bus.start_server("-o", "ends", "-l", "exit")
    bus.stop_daemon()

    # Its own handler ends the loop at once.
    assert wait_exit(ends, 5) == 0
    assert ends.stdout.read() == "connection lost\nloop ended\n"
    # The library's default handler does nothing: the loop has already
    # dropped the hung-up socket, so the server keeps running, detached.
    assert wait_exit(keeps, 1) is None

    bus.start_daemon()
    r = bus.ubus("list")
    assert (r.returncode, r.stdout) == (0, "")
    bus.start_server("-o", "keeps")  # the path is free on the new daemon
    assert bus.ubus("list").stdout == "keeps\n"


def test_auto_connect_waits_for_the_daemon(bus):
    bus.stop_daemon()
    os.unlink(bus.sock)
    server = bus.spawn_server("-l", "auto")
    time.sleep(1.2)  # at least one failed attempt
    assert server.poll() is None
    bus.start_daemon()
    bus.start_server(process=server)
    assert bus.ubus("list").stdout == "test\n"


def test_auto_connect_republishes_after_restart(bus):
    server, old_id = bus.start_server("-l", "auto")
    bus.stop_daemon()
    bus.start_daemon()
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and bus.ubus("list").stdout != "test\n":
        time.sleep(0.1)
    r = bus.ubus("-v", "list")
    assert r.stdout.startswith("'test' @") and f"@{old_id}" not in r.stdout
    assert '\t"hello":{"name":"String","id":"Integer"}\n' in r.stdout
    r = bus.ubus("call", "test", "hello", '{"name":"again"}')
    assert r.returncode == 0 and '"greeting": "again"' in r.stdout
    assert server.poll() is None


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to switch users")
def test_unprivileged_clients_may_list_but_not_call(served):
    bus, _ = served
    nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

    def run(*args):
        return subprocess.run(nobody + [bus.ubus_path, "-s", bus.sock, *args],
                              capture_output=True, text=True, timeout=20)

    r = run("list")
    assert (r.returncode, r.stdout) == (0, "test\n")
    r = run("call", "test", "empty")
    assert (r.returncode, r.stderr) == (
        250, "Command failed: ubus call test empty (Permission denied)\n")


def raw_client(bus):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect(bus.sock)
    hello = s.recv(12)
    assert len(hello) == 12 and hello[1] == 0
    return s


def recv_msg(s):
    head = b""
    while len(head) < 12:
        chunk = s.recv(12 - len(head))
        if not chunk:
            return None
        head += chunk
    raw = struct.unpack(">I", head[8:12])[0] & 0xFFFFFF
    body = b""
    while len(body) < raw - 4:
        body += s.recv(raw - 4 - len(body))
    return head + body


def msg(mtype, seq, blob=b""):
    return struct.pack(">BBHI", 0, mtype, seq, 0) + struct.pack(">I", 4 + len(blob)) + blob


def test_bad_input_loses_the_sender_not_the_bus(served):
    bus, _ = served
    # An unknown message type is answered with "invalid command".
    s = raw_client(bus)
    s.sendall(msg(99, 7))
    reply = recv_msg(s)
    assert reply[1] == 1 and reply[2:4] == b"\x00\x07"
    assert struct.unpack(">I", reply[16:20])[0] == 1
    # Garbage attributes inside a valid frame: the call is answered, not crashed on.
    s.sendall(msg(5, 8, b"\x03\x00\x00\x06\x01\x02\x00\x00\x07\xff\xff\xff"))
    reply = recv_msg(s)
    assert reply[1] == 1 and struct.unpack(">I", reply[16:20])[0] == 2
    s.close()

    # An announced length beyond 1 MiB, or below 4, costs the sender its connection.
    for length in (0x00FFFFFF, 0x00100001, 2):
        s = raw_client(bus)
        s.sendall(struct.pack(">BBHII", 0, 4, 1, 0, length))
        assert s.recv(100) == b""
        s.close()

    # A client that leaves half a message behind.
    s = raw_client(bus)
    s.sendall(msg(4, 1, b"\x02\x00\x00\x09tes"))
    s.close()

    r = bus.ubus("call", "test", "multi")
    assert r.returncode == 0 and r.stdout.count('"n"') == 3
    assert bus.daemon.poll() is None


def test_client_that_never_reads_loses_messages_not_the_bus(served):
    bus, _ = served
    s = raw_client(bus)
    payload = b"\x02\x00\xff\xfc" + bytes(0xFFF8)  # one 64 KiB attribute per PING
    ping = msg(3, 1, payload)
    total = 48 * len(ping)  # 3 MiB of echoes owed, never read meanwhile
    for _ in range(48):
        s.sendall(ping)
    # The bus stays responsive while that client's queue is full.
    r = bus.ubus("call", "test", "empty")
    assert r.returncode == 0
    received = 0
    s.settimeout(1)
    try:
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            received += len(chunk)
    except socket.timeout:
        pass
    s.close()
    assert 0 < received < total
    assert received % len(ping) == 0  # only whole messages were dropped
