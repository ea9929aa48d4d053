"""The control files under /proc/block: modes, write lengths, commands and
the rule listing."""
import os
import re
import stat

import pytest

import tbnet

HEADER = ("rule.srcip\t\t\t\trule.dstip\t\t\t\trule.srcport\trule.dstport\trule.protocol\t"
          "aging_type\tcat\treason\tsecurity\n")
FILES = ["block_rule", "block_log", "block_insight"]


def test_files_and_modes():
    assert stat.S_IMODE(os.stat(tbnet.PROC).st_mode) == 0o555
    for name in FILES:
        assert stat.S_IMODE(os.stat(tbnet.PROC / name).st_mode) == 0o444


@pytest.mark.parametrize("name", FILES)
@pytest.mark.parametrize("data", [b"", b"f", b"f\n\n", b"ff\n\n", b"f" * 4096, b"f" * 70000])
def test_wrong_lengths_refused_and_change_nothing(chan, name, data):
    assert chan.add(dst="10.0.0.1") == 0
    log = __import__("vmkmod").KernelLog()
    assert tbnet.proc_write(name, data) == -1  # EPERM
    assert f"count = {len(data)}." in log.text()
    assert len(tbnet.rules()) == 1


def test_unreadable_buffer_is_efault():
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(tbnet.PROC / "block_rule", os.O_WRONLY)
    try:
        rc = libc.write(fd, ctypes.c_void_p(8), 2)  # an address no process maps
        assert rc == -1 and ctypes.get_errno() == 14
    finally:
        os.close(fd)


RULES = [  # dst, aging, cat
    ("10.0.0.1", 0, 0),
    ("10.0.0.2", 0xFFFF, 0),
    ("10.0.0.3", 0, 0x1000),
    ("10.0.0.4", 0xFFFF, 0x2000),
    ("10.0.0.5", 30, 0x20000),
    ("10.0.0.6", 0, 0x10000),
    ("10.0.0.7", 0xFFFF, 0x10000),
]


@pytest.mark.parametrize("cmd,left", [
    ("f", []),
    ("c", [2, 3, 4, 5, 6, 7]),
    ("m", [1, 2, 4, 5, 6, 7]),
    ("p", [1, 2, 3, 4, 6, 7]),
    ("d", [1, 2, 3, 4, 5, 7]),
    ("z", [1, 2, 3, 4, 5, 6, 7]),
])
def test_commands(chan, cmd, left):
    for dst, aging, cat in RULES:
        assert chan.add(dst=dst, aging=aging, cat=cat) == 0
    log = __import__("vmkmod").KernelLog()
    tbnet.command("block_rule", cmd)
    assert sorted(int(r[1].rsplit(".", 1)[1]) for r in tbnet.rules()) == left
    if cmd == "z":
        assert "bad cmd z." in log.text()


def test_security_switch_logs_with_prefix():
    log = __import__("vmkmod").KernelLog()
    tbnet.command("block_rule", "s")
    tbnet.command("block_rule", "S")
    text = log.text().replace("\\x1b", "\x1b")  # dmesg may show the escape as text
    for value in (1, 0):
        assert re.search(r"\x1b\[1m\[ tb_rule_command \] \d{3}: g_security_disable=%d\x1b\[0m" % value,
                         text), text


def test_rule_listing_text(chan):
    assert chan.add(dst="203.0.113.9", src="192.168.1.20", reason=3, text=b"x", cat=0x1000) == 0
    assert chan.add(dst="2001:db8::2", src="2001:db8::1", v6=True, sport=1000, dport=443,
                    proto=6, aging=60, cat=1) == 0
    assert (tbnet.PROC / "block_rule").read_text() == HEADER + (
        "2001:0db8:0000:0000:0000:0000:0000:0001\t2001:0db8:0000:0000:0000:0000:0000:0002\t"
        "1000 \t\t443  \t\t6 \t\t3 \t60\t1\t0 \t0 \n"
        "192.168.1.20                           \t203.0.113.9                            \t"
        "0    \t\t0    \t\t0 \t\t1 \t960\t1000\t3 \t1 \n")


def test_full_table_listing(chan):
    for i in range(2048):
        chan.send(2, tbnet.rule_msg(dst=f"10.{i % 7 + 1}.{i // 256}.{i % 256}"),
                  flags=tbnet.NLM_F_REQUEST)
    lines = (tbnet.PROC / "block_rule").read_text().splitlines()
    # the aging scan evicts one rule per scan from 1946 rules on
    assert 1947 <= len(lines) <= 2049
    assert lines[0] == HEADER.rstrip("\n")
    assert all(len(line.split("\t")) == 13 for line in lines[1:])
