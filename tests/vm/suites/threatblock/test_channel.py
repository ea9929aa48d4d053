"""The rule channel from user space: every type and status, replies written
over the request, framing checks, acknowledgement only on request."""
import os
import socket
import struct

import pytest

import tbnet

N = tbnet.Net


def test_add_refresh_delete_with_flush(chan, probe):
    status, hdr, _ = chan.request(2, tbnet.rule_msg(dst="203.0.113.9", src="192.168.1.20",
                                                    reason=3, text=b"lbl", cat=0x1000))
    assert status == 0
    assert struct.unpack("=IH", hdr[:6]) == (16 + 308, 2), "status 0 echoes the header"
    assert probe.get("flush_count") == 1
    assert (probe.get("flush_src"), probe.get("flush_dst")) == (
        struct.unpack("=I", tbnet.native_ip4("192.168.1.20"))[0],
        struct.unpack("=I", tbnet.native_ip4("203.0.113.9"))[0])
    assert chan.add(dst="203.0.113.9", src="192.168.1.20", aging=0xFFFF) == 0, "refresh"
    assert probe.get("flush_count") == 2
    rows = tbnet.rules()
    assert len(rows) == 1
    assert rows[0][:10] == ["192.168.1.20", "203.0.113.9", "0", "0", "0", "2", "0", "1000", "3", "1"]

    status, _, reply = chan.request(3, tbnet.rule_msg(dst="203.0.113.9"))
    assert (status, tbnet.text_of(reply)) == (503, "No matching rules...")
    assert chan.delete(dst="203.0.113.9", src="192.168.1.20") == 0
    assert tbnet.rules() == []


ERRORS = [
    ("add-no-address", 2, tbnet.rule_msg(), 502, "both of source and dest ip are zero..."),
    ("del-no-address", 3, tbnet.rule_msg(), 502, "both of source and dest ip are zero..."),
    ("add-v6-zero-prefix", 2, tbnet.rule_msg(dst="::1", v6=True), 502,
     "both of source and dest ip are zero..."),
    ("type-0", 0, bytes(32), 504, "Unknown type..."),
    ("type-100", 100, bytes(32), 504, "Unknown type..."),
    ("type-100-short", 100, bytes(5), 504, "Unkn"),
    ("add-307-bytes", 2, tbnet.rule_msg(dst="10.0.0.1")[:307], 501, None),
    ("del-48-bytes", 3, tbnet.rule_msg(dst="10.0.0.1")[:48], 501, None),
    ("add-empty", 2, b"", 501, None),
    ("type-4", 4, b"", 501, None),
    ("type-99", 99, b"", 501, None),
    ("type-107", 107, b"", 501, None),
    ("type-65535", 0xFFFF, b"", 501, None),
    ("counter-3-bytes", 104, b"abc", 501, None),
]


@pytest.mark.parametrize("mtype,payload,status,reply", [e[1:] for e in ERRORS],
                         ids=[e[0] for e in ERRORS])
def test_error_statuses(chan, probe, mtype, payload, status, reply):
    got, hdr, echoed = chan.request(mtype, payload)
    assert got == status
    assert len(echoed) == len(payload), "the echo is the request, no more"
    if reply:
        assert tbnet.text_of(echoed) == reply
    assert tbnet.rules() == []
    assert probe.get("flush_count") == 0


@pytest.mark.parametrize("mtype", [1, 101, 105, 106])
def test_no_op_and_clear_types_answer_zero(chan, mtype):
    assert chan.request(mtype)[0] == 0


def test_header_length_checks(chan):
    msg = tbnet.rule_msg(dst="10.0.0.1")
    for length, echoed in [(0, 0), (15, 0), (16 + 309, 308), (0xFFFFFFF0, 308)]:
        chan.send(2, msg, length=length)
        status, hdr, payload = chan.reply()
        assert status == 501
        assert len(payload) == echoed, length
    assert tbnet.rules() == []


def test_no_answer_without_ack_flag(chan):
    for mtype, payload in [(2, tbnet.rule_msg(dst="10.0.0.1")), (2, tbnet.rule_msg()),
                           (0, b""), (77, b""), (102, bytes(272))]:
        chan.send(mtype, payload, flags=tbnet.NLM_F_REQUEST)
        assert chan.silent(0.3), mtype
    assert len(tbnet.rules()) == 1, "the request was still carried out"


def test_short_message_dropped_silently():
    with tbnet.Channel() as c:
        c.sock.send(b"\x10\x00\x00\x00\x02\x00\x05")
        assert c.silent(0.3)
        c.seq += 1
        assert c.request(1)[0] == 0, "the channel still works"


def test_pool_exhausted_506_even_for_refresh(chan):
    """With the pool full every add fails, a refresh of a stored key too. The
    aging scan evicts one rule every 100 ticks while the table is this full,
    so the two requests are retried until they meet the same full pool."""
    for i in range(2048):
        chan.send(2, tbnet.rule_msg(dst=f"10.100.{i // 256}.{i % 256}"), flags=tbnet.NLM_F_REQUEST)
    for attempt in range(20):
        new = f"10.101.0.{attempt + 1}"
        if chan.add(dst=new) != 506:
            continue  # an eviction made room: the table is full again now
        status, _, reply = chan.request(2, tbnet.rule_msg(dst="10.100.7.255",
                                                          aging=0xFFFF))
        if status == 506:
            assert tbnet.text_of(reply) == "add rule error: no room for new rule..."
            break
    else:
        pytest.fail("never saw a refresh refused by the full pool")
    rows = tbnet.rules()
    assert 1946 <= len(rows) <= 2048


def test_unprivileged_sender_refused(chan):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        code = 99
        try:
            os.setgid(65534)
            os.setuid(65534)
            with tbnet.Channel() as c:
                code = -c.request(2, tbnet.rule_msg(dst="10.0.0.1"))[0]
        finally:
            os.write(w, str(code).encode())
            os._exit(0)
    os.close(w)
    got = os.read(r, 16)
    os.waitpid(pid, 0)
    os.close(r)
    assert int(got) == 1, "EPERM for a sender without CAP_NET_ADMIN"
    assert tbnet.rules() == []
