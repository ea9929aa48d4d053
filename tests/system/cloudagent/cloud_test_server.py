"""The test cloud: a TLS server on loopback speaking the agent's frames
(0xA1 0xB2, 16-bit big-endian length, JSON text).

Each frame the agent sends is recorded. What the server does next depends on
the frame's "cmd" member:
  echo (default without "id")  send the same payload back
  answer (default with "id")   answer {"id": <id>, "error_code": 0, "result": {}}
  silent                       send nothing
  close                        send a TLS close notification and close
  fin                          close the TCP connection without TLS close
  reset                        reset the TCP connection
  garbage                      send bytes that do not start with the magic
  split                        echo, one byte per TLS record
  zero                         send a frame of length 0
  big                          send a 65535-byte frame
  stall                        stop reading (the agent's writes back up)
A server made with handshake=False accepts TCP and never speaks TLS."""
import json
import select
import socket
import ssl
import struct
import threading
import time

MAGIC = b"\xa1\xb2"


def frame(payload):
    return MAGIC + struct.pack(">H", len(payload)) + payload


def big_payload():
    return b'{"big":"' + b"y" * (65535 - 10) + b'"}'


class TestCloud:
    def __init__(self, cert, key, handshake=True, host="127.0.0.1", ciphers=None):
        """ciphers: an OpenSSL cipher string for the server (with an
        @SECLEVEL of its own to offer what the agent must refuse)."""
        self.handshake = handshake
        self.received = []
        self.server_names = []
        self.errors = []
        self.connections = 0
        self.clean_closes = 0  # connections the agent ended with a TLS close notification
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._open = []
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if ciphers:
            self.ctx.maximum_version = ssl.TLSVersion.TLSv1_2
            self.ctx.set_ciphers(ciphers)  # before the certificate, which the level checks
        self.ctx.load_cert_chain(str(cert), str(key))
        self.ctx.sni_callback = self._sni
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.host, self.port = self.sock.getsockname()
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    def _sni(self, sslobj, name, ctx):
        with self._lock:
            self.server_names.append(name)

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.sock.close()
        for c in list(self._open):
            try:
                c.close()
            except OSError:
                pass

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            with self._lock:
                self.connections += 1
                self._open.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _accept_tls(self, conn):
        """The TLS side of an accepted connection, or None (recorded)."""
        conn.settimeout(30)
        try:
            tls = self.ctx.wrap_socket(conn, server_side=True, suppress_ragged_eofs=False)
        except (ssl.SSLError, OSError) as e:
            with self._lock:
                self.errors.append(str(e))
            conn.close()
            return None
        self._open.append(tls)
        return tls

    def _serve(self, conn):
        if not self.handshake:
            self._stop.wait()
            return
        tls = self._accept_tls(conn)
        if tls is None:
            return
        try:
            while not self._stop.is_set():
                header = self._recv_exact(tls, 4)
                if header is None:
                    with self._lock:
                        self.clean_closes += 1
                    break
                if header[:2] != MAGIC:
                    self.errors.append(f"bad magic {header[:2].hex()}")
                    break
                (length,) = struct.unpack(">H", header[2:])
                payload = self._recv_exact(tls, length)
                if payload is None:
                    break
                with self._lock:
                    self.received.append(payload)
                if not self._act(tls, payload):
                    break
        except (ssl.SSLError, OSError) as e:
            with self._lock:
                self.errors.append(str(e))
        finally:
            try:
                tls.close()
            except OSError:
                pass

    @staticmethod
    def _recv_exact(tls, n):
        data = b""
        while len(data) < n:
            chunk = tls.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def _act(self, tls, payload):
        """Answers one frame; False ends the connection."""
        try:
            msg = json.loads(payload)
        except ValueError:
            msg = {}
        if not isinstance(msg, dict):
            msg = {}
        cmd = msg.get("cmd", "answer" if "id" in msg else "echo")
        if cmd == "echo":
            tls.sendall(frame(payload))
        elif cmd == "answer":
            tls.sendall(frame(json.dumps({"id": msg.get("id"), "error_code": 0, "result": {}},
                                         separators=(",", ":")).encode()))
        elif cmd == "split":
            for b in frame(payload):
                tls.sendall(bytes([b]))
        elif cmd == "zero":
            tls.sendall(MAGIC + b"\x00\x00")
        elif cmd == "big":
            tls.sendall(frame(big_payload()))
        elif cmd == "stall":
            self._stop.wait()
            return False
        elif cmd == "garbage":
            tls.sendall(b"GET / HTTP/1.0\r\n\r\n")
        elif cmd == "close":
            tls.settimeout(0.5)
            try:
                tls.unwrap()
            except (ssl.SSLError, OSError):
                pass
            return False
        elif cmd == "fin":
            tls.shutdown(socket.SHUT_RDWR)  # TCP FIN, no TLS close notification
            return False
        elif cmd == "reset":
            tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            tls.close()
            return False
        return True


# The three roles of the cloud the agent talks to, on loopback, for the
# agent's end-to-end tests. Every helloCloud and request is recorded; tests
# steer a role through its attributes and push frames to its connection.

AUTHCODE_HWID_SPLIT = 16  # shared with the agent


def compact(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


def expected_authcode(payload):
    """The authCode the SEF expects for a received helloCloud payload."""
    import hashlib
    msg = json.loads(payload)
    code = msg["params"]["authCode"]
    blank = payload.replace(b'"authCode":"' + code.encode() + b'"', b'"authCode":""')
    hw = msg["params"]["hwId"].encode()
    return hashlib.md5(hw[:AUTHCODE_HWID_SPLIT] + blank + hw[AUTHCODE_HWID_SPLIT:]).hexdigest()


class RoleConnection:
    """One accepted TLS connection; the lock keeps the reader thread and the
    test's pushes from using the TLS object at the same time."""

    def __init__(self, tls):
        self.tls = tls
        self.lock = threading.RLock()
        self.closed = False

    def send(self, payload):
        with self.lock:
            if not self.closed:
                self.tls.sendall(frame(payload))


class CloudRole(TestCloud):
    """hello: the result object of the helloCloud answer (or a callable of
    the request payload giving the whole answer); close_after_hello: end the
    connection after answering (as the SEF does); heartbeat: "answer" or
    "silent"; other requests get {"id","error_code":0,"result":{"echo":method}}
    unless answer_requests is False."""

    def __init__(self, cert, key, hello=None, close_after_hello=False, **kw):
        self.hello = hello if hello is not None else {"illegalType": 0}
        self.close_after_hello = close_after_hello
        self.heartbeat = "answer"
        self.answer_requests = True
        self.stall = False  # accept TLS, then read nothing and answer nothing
        self.hellos = []
        self.heartbeats = []
        self.requests = []
        self.answers = []  # frames with an "id" and no "method": the agent's answers
        self.current = None
        self.cond = threading.Condition()
        super().__init__(cert, key, **kw)

    def _serve(self, conn):
        tls = self._accept_tls(conn)
        if tls is None:
            return
        c = RoleConnection(tls)
        with self.cond:
            self.current = c
            self.cond.notify_all()
        buf = b""
        try:
            while not self._stop.is_set() and not c.closed:
                if self.stall:
                    time.sleep(0.05)
                    continue
                if tls.pending() == 0:
                    readable, _, _ = select.select([tls], [], [], 0.05)
                    if not readable:
                        continue
                with c.lock:
                    if c.closed:
                        break
                    chunk = tls.recv(65536)
                if not chunk:
                    with self._lock:
                        self.clean_closes += 1
                    break
                buf += chunk
                while len(buf) >= 4:
                    if buf[:2] != MAGIC:
                        self.errors.append(f"bad magic {buf[:2].hex()}")
                        return
                    (length,) = struct.unpack(">H", buf[2:4])
                    if len(buf) < 4 + length:
                        break
                    payload, buf = buf[4:4 + length], buf[4 + length:]
                    with self._lock:
                        self.received.append(payload)
                    if not self._act(c, payload):
                        self._end(c, clean=True)
                        return
        except (ssl.SSLError, OSError, ValueError) as e:
            with self._lock:
                self.errors.append(str(e))
        finally:
            with c.lock:
                c.closed = True
                try:
                    tls.close()
                except OSError:
                    pass

    def _act(self, c, payload):
        try:
            msg = json.loads(payload)
        except ValueError:
            return True
        method = msg.get("method")
        with self.cond:
            if method == "helloCloud":
                self.hellos.append(payload)
            elif method == "heartBeat":
                self.heartbeats.append(msg)
            elif method is None:
                self.answers.append(msg)
            else:
                self.requests.append(msg)
            self.cond.notify_all()
        if method == "helloCloud":
            answer = self.hello(payload) if callable(self.hello) else \
                {"id": msg.get("id"), "error_code": 0, "result": self.hello}
            c.send(compact(answer))
            return not self.close_after_hello
        if method == "heartBeat":
            if self.heartbeat == "answer":
                c.send(compact({"id": msg["id"], "error_code": 0}))
            return True
        if method is not None and self.answer_requests:
            c.send(compact({"id": msg.get("id"), "error_code": 0, "result": {"echo": method}}))
        return True

    def wait(self, predicate, timeout=15):
        with self.cond:
            ok = self.cond.wait_for(predicate, timeout)
        assert ok, "the test cloud waited in vain"

    def push(self, obj):
        """Sends one frame to the agent on the latest connection."""
        with self.cond:
            c = self.current
        c.send(obj if isinstance(obj, bytes) else compact(obj))

    def _end(self, c, clean):
        with c.lock:
            if c.closed:
                return
            c.closed = True
            if clean:
                c.tls.settimeout(0.5)
                try:
                    c.tls.unwrap()
                except (ssl.SSLError, OSError, ValueError):
                    pass
            else:
                c.tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            try:
                c.tls.close()
            except OSError:
                pass

    def drop(self, clean=True):
        """Ends the latest connection: a TLS close notification, or a reset."""
        with self.cond:
            c = self.current
        self._end(c, clean)


def sef_answer(cached_svr, valid=86400):
    """An SEF that checks the authCode and assigns cached_svr."""
    def answer(payload):
        msg = json.loads(payload)
        if msg["params"].get("authCode") != expected_authcode(payload):
            return {"id": msg["id"], "error_code": 401, "result": {}}
        return {"id": msg["id"], "error_code": 0,
                "result": {"illegalType": 0, "cachedSvr": cached_svr, "validTimeOnDevice": valid}}
    return answer
