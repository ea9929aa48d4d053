"""A minimal ubus client speaking the wire protocol, for checks the CLI cannot
make: the CLI prints INT8 values as booleans, this reads their exact value and
type. Runs inside the rig's sandbox through `python3 ubus_wire.py`."""
import json
import socket
import struct
import sys

HELLO, STATUS, DATA, LOOKUP, INVOKE = 0, 1, 2, 4, 5
A_STATUS, A_OBJPATH, A_OBJID, A_METHOD, A_DATA = 1, 2, 3, 4, 7
T_ARRAY, T_TABLE, T_STRING, T_INT64, T_INT32, T_INT16, T_INT8 = 1, 2, 3, 4, 5, 6, 7


def pad4(n):
    return (n + 3) & ~3


def attr(aid, payload, ext=False):
    word = (0x80000000 if ext else 0) | (aid << 24) | (4 + len(payload))
    return struct.pack(">I", word) + payload + b"\0" * (pad4(len(payload)) - len(payload))


def blobmsg(btype, name, value):
    n = name.encode()
    hdr = struct.pack(">H", len(n)) + n + b"\0"
    hdr += b"\0" * (pad4(len(hdr)) - len(hdr))
    return attr(btype, hdr + value, ext=True)


def encode_args(args):
    out = b""
    for k, v in args.items():
        if isinstance(v, str):
            out += blobmsg(T_STRING, k, v.encode() + b"\0")
        else:
            out += blobmsg(T_INT32, k, struct.pack(">i", v))
    return out


def walk(buf):
    off = 0
    while len(buf) - off >= 4:
        word, = struct.unpack_from(">I", buf, off)
        length = word & 0xFFFFFF
        if length < 4 or length > len(buf) - off:
            break
        yield (word >> 24) & 0x7F, bool(word >> 31), buf[off + 4:off + length]
        off += pad4(length)


def decode_blobmsg(buf):
    """List of (name, type, value); tables and arrays nest."""
    items = []
    for btype, ext, payload in walk(buf):
        if not ext:
            continue
        nlen, = struct.unpack_from(">H", payload, 0)
        name = payload[2:2 + nlen].decode()
        value = payload[pad4(nlen + 3):]
        if btype in (T_TABLE, T_ARRAY):
            value = decode_blobmsg(value)
        elif btype == T_STRING:
            value = value.rstrip(b"\0").decode(errors="replace")
        elif btype == T_INT8:
            value = value[0]
        elif btype == T_INT16:
            value, = struct.unpack(">h", value[:2])
        elif btype == T_INT32:
            value, = struct.unpack(">i", value[:4])
        elif btype == T_INT64:
            value, = struct.unpack(">q", value[:8])
        items.append((name, btype, value))
    return items


class Bus:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.seq = 0
        mtype, _, _, _ = self.receive()
        assert mtype == HELLO

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError("bus closed")
            data += chunk
        return data

    def receive(self):
        hdr = self.read_exact(12)
        _, mtype, seq, peer, word = struct.unpack(">BBHII", hdr)
        body = self.read_exact((word & 0xFFFFFF) - 4)
        return mtype, seq, peer, {aid: payload for aid, _, payload in walk(body)}

    def request(self, mtype, peer, payload):
        self.seq = (self.seq + 1) & 0xFFFF
        root = struct.pack(">I", 4 + len(payload)) + payload
        self.sock.sendall(struct.pack(">BBHI", 0, mtype, self.seq, peer) + root)
        replies = []
        while True:
            rtype, seq, _, attrs = self.receive()
            if seq != self.seq:
                continue
            if rtype == DATA:
                replies.append(attrs)
            elif rtype == STATUS:
                status, = struct.unpack(">i", attrs[A_STATUS][:4])
                return status, replies

    def lookup(self, path):
        status, replies = self.request(LOOKUP, 0, attr(A_OBJPATH, path.encode() + b"\0"))
        if status or not replies:
            raise LookupError(f"{path}: status {status}")
        return struct.unpack(">I", replies[0][A_OBJID][:4])[0]

    def invoke(self, path, method, args):
        obj = self.lookup(path)
        payload = (attr(A_OBJID, struct.pack(">I", obj)) + attr(A_METHOD, method.encode() + b"\0")
                   + attr(A_DATA, encode_args(args)))
        status, replies = self.request(INVOKE, obj, payload)
        return status, [decode_blobmsg(r.get(A_DATA, b"")) for r in replies]


if __name__ == "__main__":
    sock_path, path, method, args = sys.argv[1:5]
    status, replies = Bus(sock_path).invoke(path, method, json.loads(args))
    print(json.dumps({"status": status, "replies": replies}))
