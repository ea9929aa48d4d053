#!/usr/bin/python3
"""Writes the seed inputs of the two ubus fuzz targets (run from this directory).

They are real protocol exchanges, so that the fuzzers start from messages that
carry object ids (4-byte INT32 attributes), method names and matching sequence
numbers, which random bytes practically never hold.
"""
import os
import struct

MSG = dict(HELLO=0, STATUS=1, DATA=2, PING=3, LOOKUP=4, INVOKE=5, ADD_OBJECT=6,
           REMOVE_OBJECT=7, SUBSCRIBE=8, UNSUBSCRIBE=9, NOTIFY=10, MONITOR=11)
ATTR = dict(STATUS=1, OBJPATH=2, OBJID=3, METHOD=4, OBJTYPE=5, SIGNATURE=6, DATA=7,
            TARGET=8, ACTIVE=9, NO_REPLY=10, SUBSCRIBERS=11, USER=12, GROUP=13)
BLOBMSG = dict(ARRAY=1, TABLE=2, STRING=3, INT64=4, INT32=5, INT16=6, BOOL=7)


def pad(b):
    return b + b"\0" * (-len(b) % 4)


def attr(kind, payload, extended=False):
    head = ((0x80 if extended else 0) | kind) << 24 | (4 + len(payload))
    return pad(struct.pack(">I", head) + payload)


def u32(kind, value):
    return attr(ATTR[kind], struct.pack(">I", value))


def string(kind, text):
    return attr(ATTR[kind], text.encode() + b"\0")


def blobmsg(kind, name, payload):
    return attr(BLOBMSG[kind], pad(struct.pack(">H", len(name)) + name.encode() + b"\0") + payload,
                extended=True)


def table(kind, body):
    return attr(ATTR[kind], body)


def message(kind, seq, peer, attrs):
    body = b"".join(attrs)
    return struct.pack(">BBHI", 0, MSG[kind], seq, peer) + struct.pack(">I", 4 + len(body)) + body


ARGS = blobmsg("STRING", "name", b"x\0") + blobmsg("INT32", "id", struct.pack(">I", 7))


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


# --- fuzz_ubusd_stream: records [selector][16-bit length][bytes]; clients 0 and 1
# are privileged, client 2 is not. With the harness's id source the clients are
# 1097, 1194 and 1291, the published object "test" has type 1388 and id 1485.
CLIENT = [1097, 1194, 1291]
OBJECT = 1485


def rec(selector, data):
    return struct.pack(">BH", selector, len(data)) + data


d = "seeds/fuzz_ubusd_stream"
os.makedirs(d, exist_ok=True)
write(f"{d}/lookup", rec(1, message("LOOKUP", 1, 0, [string("OBJPATH", "test")])) +
      rec(2, message("LOOKUP", 1, 0, [])))
write(f"{d}/invoke_and_reply",
      rec(1, message("INVOKE", 2, OBJECT, [u32("OBJID", OBJECT), string("METHOD", "hello"),
                                          table("DATA", ARGS)])) +
      rec(0, message("DATA", 2, CLIENT[1], [u32("OBJID", OBJECT), table("DATA", ARGS)])) +
      rec(0, message("STATUS", 2, CLIENT[1], [u32("OBJID", OBJECT), u32("STATUS", 0)])))
write(f"{d}/unprivileged_invoke",
      rec(2, message("INVOKE", 3, OBJECT, [u32("OBJID", OBJECT), string("METHOD", "fail")])))
write(f"{d}/subscribe_notify_remove",
      rec(1, message("SUBSCRIBE", 4, 0, [u32("OBJID", OBJECT), u32("TARGET", OBJECT)])) +
      rec(0, message("NOTIFY", 5, 0, [u32("OBJID", OBJECT), string("METHOD", "ev"),
                                      table("DATA", ARGS)])) +
      rec(0, message("REMOVE_OBJECT", 6, 0, [u32("OBJID", OBJECT)])) +
      rec(3, b""))
write(f"{d}/ping_monitor", rec(1, message("PING", 7, 0, [])) + rec(0, message("MONITOR", 8, 0, [])))

# an argument shorter than its own header (length field 2) between good ones
SHORT = blobmsg("STRING", "name", b"x\0") + bytes([0x85, 0, 0, 2]) + blobmsg("INT32", "id", struct.pack(">I", 7))
write(f"{d}/short_argument",
      rec(1, message("INVOKE", 2, OBJECT, [u32("OBJID", OBJECT), string("METHOD", "hello"),
                                          table("DATA", SHORT)])))

# Client 1's first object (anonymous, as listeners and subscribers are) gets the
# next id; the daemon's event object is 1, its monitor object 3.
LISTENER = OBJECT + 97


def system_invoke(seq, obj, method, body):
    return message("INVOKE", seq, obj, [u32("OBJID", obj), string("METHOD", method),
                                        table("DATA", body)])


write(f"{d}/events",
      rec(1, message("ADD_OBJECT", 1, 0, [])) +
      rec(1, system_invoke(2, 1, "register", blobmsg("INT32", "object", struct.pack(">I", LISTENER)) +
                           blobmsg("STRING", "pattern", b"ev.*\0"))) +
      rec(0, system_invoke(3, 1, "send", blobmsg("STRING", "id", b"ev.test\0") +
                           blobmsg("TABLE", "data", ARGS))) +
      rec(0, message("ADD_OBJECT", 4, 0, [string("OBJPATH", "second"), u32("OBJTYPE", 1388)])) +
      rec(7, b""))
write(f"{d}/subscriber_notified",
      rec(1, message("ADD_OBJECT", 1, 0, [])) +
      rec(1, message("SUBSCRIBE", 2, 0, [u32("OBJID", LISTENER), u32("TARGET", OBJECT)])) +
      rec(0, message("NOTIFY", 5, OBJECT, [u32("OBJID", OBJECT), string("METHOD", "ev"),
                                           table("DATA", ARGS)])) +
      rec(1, message("STATUS", 5, CLIENT[0], [u32("OBJID", LISTENER), u32("STATUS", 0)])) +
      rec(1, message("UNSUBSCRIBE", 6, 0, [u32("OBJID", LISTENER), u32("TARGET", OBJECT)])))
write(f"{d}/monitor",
      rec(1, system_invoke(1, 3, "add", b"")) +
      rec(0, message("LOOKUP", 2, 0, [string("OBJPATH", "test")])) +
      rec(1, system_invoke(3, 3, "remove", b"")))

# --- fuzz_libubus_recv: a mode byte, then the daemon's bytes. Mode bit 7: a greeting
# of its own; otherwise records of [8-byte header][payload length / 4][payload]
# (bit 6: raw bytes), and mode % 4 picks the request, always sequence 2: none, a
# lookup of all objects, a lookup of "o", a call of 0x2222. The published object
# is 0x1000.


def lrec(kind, seq, peer, attrs):
    body = b"".join(attrs)
    return struct.pack(">BBHI", 0, MSG[kind], seq, peer) + bytes([len(body) // 4]) + body


def signature(*methods):
    body = b""
    for name, args in methods:
        body += blobmsg("TABLE", name, b"".join(blobmsg("INT32", a, struct.pack(">I", t))
                                                for a, t in args))
    return table("SIGNATURE", body)


OBJ = 0x1000
USER = [string("USER", "root"), string("GROUP", "wheel")]
d = "seeds/fuzz_libubus_recv"
os.makedirs(d, exist_ok=True)
for old in os.listdir(d):
    os.unlink(f"{d}/{old}")
write(f"{d}/greeting", b"\x80" + struct.pack(">BBHII", 0, MSG["HELLO"], 0, 0x4a8b913a, 4))
write(f"{d}/greeting_with_payload",
      b"\x80" + struct.pack(">BBHII", 0, MSG["HELLO"], 0, 0x1234, 12) + bytes(8))
write(f"{d}/greeting_not_hello", b"\x80" + struct.pack(">BBHII", 0, MSG["DATA"], 0, 0x1234, 4))
write(f"{d}/lookup_all", b"\x01" +
      lrec("DATA", 2, 0, [string("OBJPATH", "alpha"), u32("OBJID", 0x3000), u32("OBJTYPE", 0x3001),
                          signature(("hello", [("name", 3), ("id", 5)]), ("empty", []))]) +
      lrec("INVOKE", 7, 1097, [u32("OBJID", OBJ), string("METHOD", "queued"), table("DATA", b"")] +
           USER) +
      lrec("DATA", 2, 0, [string("OBJPATH", "o"), u32("OBJID", 0x3002), u32("OBJTYPE", 0x3001),
                          signature(("types", [("a", 1), ("t", 2), ("b", 7), ("x", 9)]))]) +
      lrec("STATUS", 2, 0, [u32("STATUS", 0)]))
write(f"{d}/lookup_id", b"\x02" +
      lrec("DATA", 2, 0, [string("OBJPATH", "o"), u32("OBJID", 0x3002)]) +
      lrec("STATUS", 2, 0, [u32("STATUS", 0)]))
write(f"{d}/lookup_not_found", b"\x02" + lrec("STATUS", 2, 0, [u32("STATUS", 4)]))
write(f"{d}/call_replies", b"\x03" +
      lrec("DATA", 2, 0x2222, [u32("OBJID", 0x2222), table("DATA", ARGS)]) +
      lrec("DATA", 2, 0x2222, [u32("OBJID", 0x2222), table("DATA", blobmsg("TABLE", "t", ARGS) +
                                                                  blobmsg("ARRAY", "a", ARGS))]) +
      lrec("STATUS", 2, 0x2222, [u32("OBJID", 0x2222), u32("STATUS", 0)]))
write(f"{d}/invoke_object", b"\x00" +
      lrec("INVOKE", 9, 1097, [u32("OBJID", OBJ), string("METHOD", "m"), table("DATA", ARGS)] + USER) +
      lrec("INVOKE", 10, 1097, [u32("OBJID", OBJ), string("METHOD", "other"),
                                 table("DATA", ARGS), attr(ATTR["NO_REPLY"], b"\1")]) +
      lrec("INVOKE", 11, 1097, [u32("OBJID", 0x4444), string("METHOD", "m"), table("DATA", b"")]) +
      lrec("INVOKE", 12, 1097, [u32("OBJID", OBJ), string("METHOD", "no_data")]) +
      lrec("NOTIFY", 13, 0, [u32("OBJID", OBJ), u32("ACTIVE", 1)]))
write(f"{d}/short_argument", b"\x03" +
      lrec("DATA", 2, 0x2222, [u32("OBJID", 0x2222), table("DATA", SHORT)]) +
      lrec("STATUS", 2, 0x2222, [u32("OBJID", 0x2222), u32("STATUS", 0)]))
# raw framing: a reply larger than the library's first 64 KiB receive buffer
big = table("DATA", blobmsg("STRING", "s", b"y" * 70000 + b"\0"))
write(f"{d}/large_reply", b"\x43" + struct.pack(">BBHI", 0, MSG["DATA"], 2, 0x2222) +
      struct.pack(">I", 4 + len(big) + 8) + u32("OBJID", 0x2222) + big +
      struct.pack(">BBHI", 0, MSG["STATUS"], 2, 0x2222) + struct.pack(">I", 12) + u32("STATUS", 0))

# dictionaries: attribute headers of the fixed-size attributes and the known ids
common = [struct.pack(">I", (ATTR[k] << 24) | 8) for k in ("STATUS", "OBJID", "OBJTYPE", "TARGET",
                                                            "ACTIVE")]
common += [struct.pack(">I", (ATTR["NO_REPLY"] << 24) | 5)]
for name, ids in (("fuzz_ubusd_stream", CLIENT + [OBJECT, 1388]),
                  ("fuzz_libubus_recv", [0x1000, 0x2222, 1097, 0x00020000])):
    with open(f"{name}.dict", "w") as f:
        f.write("# attribute headers (id, length) of fixed-size attributes, and known ids\n")
        words = [b"\0\1", b"hello\0", b"m\0"]
        if name == "fuzz_ubusd_stream":
            words += [b"register\0", b"send\0", b"object\0", b"pattern\0", b"id\0", b"data\0",
                      b"add\0", b"remove\0", b"ubus.", b"*\0", struct.pack(">I", LISTENER),
                      struct.pack(">I", 1), struct.pack(">I", 3)]
        for b in common + [struct.pack(">I", i) for i in ids] + words:
            f.write('"' + "".join(f"\\x{c:02x}" for c in b) + '"\n')
