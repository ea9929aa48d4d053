"""What the tests of the local socket need around the agent: a client that
speaks the local frames, and a server role that answers local programs'
requests the way the tests need, beside the SEF of cloud_rig."""
import json
import os
import socket
import stat
import struct
import time

from cloud_rig import ON_DEMAND_SERVICE
from cloud_test_pki import SVR_HOST
from cloud_test_server import CloudRole, compact

MAGIC = 0xA1B2
IPC_PATH = "/tmp/cloudagent"


def is_socket(path):
    try:
        return stat.S_ISSOCK(os.stat(path).st_mode)
    except OSError:
        return False


def is_listening(pid, path):
    """True when process pid holds a socket listening at path (its own name
    for it). The file appears at bind, but connections are refused until
    listen; other agents' sockets of the same name do not count."""
    own = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if target.startswith("socket:["):
                own.add(target[8:-1])
        with open(f"/proc/{pid}/net/unix") as table:
            rows = [line.split() for line in table.readlines()[1:]]
    except OSError:
        return False
    # Num RefCount Protocol Flags Type St Inode Path; __SO_ACCEPTCON marks listen.
    return any(len(r) == 8 and r[6] in own and r[7] == path and int(r[3], 16) & 0x10000 for r in rows)


def wait_for(cond, within=10.0):
    """Polls cond until it holds or the time has passed; returns its last value."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


def ipc_frame(msg_type, text=None, magic=MAGIC, length=None):
    body = b"" if text is None else (text if isinstance(text, bytes) else text.encode())
    return struct.pack(">HHI", magic, msg_type, len(body) if length is None else length) + body


def poll_pauses():
    """The pauses between polls for an answer, in seconds, as cloudagent-cli
    makes them (cloudagent/util/cloud_ipc_poll.h): 1 ms for the first 20 ms,
    then doubling up to 10 ms."""
    elapsed, step = 0.0, 0.001
    while True:
        if elapsed >= 0.020:
            step = min(step * 2, 0.010)
            pause = step
        else:
            pause = 0.001
        elapsed += pause
        yield pause


class IpcClient:
    """One connection to the agent's socket (a host-side path)."""

    def __init__(self, path, timeout=10):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)

    def close(self):
        self.sock.close()

    def send(self, msg_type, text=None):
        self.sock.sendall(ipc_frame(msg_type, text))

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def recv(self):
        """(type, text or None), or None when the agent closed the connection."""
        header = self._exact(8)
        if header is None:
            return None
        magic, msg_type, length = struct.unpack(">HHI", header)
        assert magic == MAGIC
        body = self._exact(length) if length else b""
        return msg_type, (body.decode() if length else None)

    def ask(self, msg_type, text=None):
        self.send(msg_type, text)
        return self.recv()

    def greeting(self):
        msg_type, text = self.recv()
        assert msg_type == 16
        return json.loads(text)["result"]

    def request(self, inner, timeout=5000, flag=1, msg_type=64):
        body = json.dumps({"timeout": timeout, "flag": flag, "request": json.dumps(inner)})
        msg_type, text = self.ask(msg_type, body)
        assert msg_type == 65, text
        reply = json.loads(text)
        return reply["errorcode"], reply["id"]

    def collect(self, msg_id):
        msg_type, text = self.ask(68, json.dumps({"id": msg_id}))
        assert msg_type == 67, text
        return text

    def wait_answer(self, msg_id, within=10.0):
        """The "response" text, or None when the time passed."""
        deadline = time.monotonic() + within
        pauses = poll_pauses()
        while time.monotonic() < deadline:
            reply = json.loads(self.collect(msg_id))
            if reply["errorcode"] == 0:
                return reply["response"]
            assert reply == {"id": msg_id, "errorcode": -3001}
            time.sleep(next(pauses))
        return None


class RequestServer(CloudRole):
    """A cached server that answers every request with its id and the whole
    request as "echo"; "cmd": "silent" gets no answer, "delay_ms" a late one,
    "quotes": n an answer with a text of n double quotes beside the echo."""

    def _act(self, c, payload):
        try:
            msg = json.loads(payload)
        except ValueError:
            return True
        if not isinstance(msg, dict) or msg.get("method") in (None, "helloCloud", "heartBeat"):
            return super()._act(c, payload)
        with self.cond:
            self.requests.append(msg)
            self.cond.notify_all()
        if msg.get("cmd") != "silent":
            time.sleep(msg.get("delay_ms", 0) / 1000)
            result = {"echo": msg}
            if "quotes" in msg:
                result["quotes"] = '"' * msg["quotes"]
            c.send(compact({"id": msg.get("id"), "error_code": 0, "result": result}))
        return True


class LocalAgent:
    """The agent of rig, on demand unless told otherwise, with an SEF that
    assigns a RequestServer."""

    def __init__(self, rig, service=ON_DEMAND_SERVICE, **config):
        self.rig = rig
        self.server = RequestServer(*rig.pki.pair("roles"))
        rig.roles.append(self.server)
        self.sef = rig.sef(f"{SVR_HOST}:{self.server.port}")
        self.proc = rig.start(self.sef.port, svr_def_port=self.server.port, service=service, **config)
        self.ns = rig.ns
        self.socket = rig.ns.path(IPC_PATH)
        # The agent's own listening socket: neither a stale file left at the
        # path nor the moment between bind and listen may count.
        assert wait_for(lambda: is_listening(self.proc.pid, IPC_PATH), within=15), "the agent listens"

    def client(self):
        c = IpcClient(self.socket)
        assert c.greeting() == 0
        return c

    def log(self):
        self.rig.log_file.flush()
        return self.rig.log()

    def run(self, argv, **kw):
        return self.ns.run(argv, capture_output=True, text=True, **kw)
