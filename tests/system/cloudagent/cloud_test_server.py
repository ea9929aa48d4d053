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
import socket
import ssl
import struct
import threading

MAGIC = b"\xa1\xb2"


def frame(payload):
    return MAGIC + struct.pack(">H", len(payload)) + payload


def big_payload():
    return b'{"big":"' + b"y" * (65535 - 10) + b'"}'


class TestCloud:
    def __init__(self, cert, key, handshake=True, host="127.0.0.1"):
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

    def _serve(self, conn):
        if not self.handshake:
            self._stop.wait()
            return
        conn.settimeout(30)
        try:
            tls = self.ctx.wrap_socket(conn, server_side=True, suppress_ragged_eofs=False)
        except (ssl.SSLError, OSError) as e:
            with self._lock:
                self.errors.append(str(e))
            conn.close()
            return
        self._open.append(tls)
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
