"""Bridge forwarding rate through portalhook with a full allow list (256
addresses), against an nftables bridge-family table doing the same check
(mark frames from the portal port at pre-routing, then let marked frames
through at forward only when their source address is in a set of the same
256 addresses), and against no filter at all, in one VM run. pktgen in the
client namespace sends UDP frames through br-lan to a host on another port;
the sender is on the allow list. Its rate includes the bridge's whole path,
which runs in the sender's context on veth. The three set-ups take turns
round by round, so that a change in the machine's load hits all three; the
medians and the median of the per-round ratios are reported. The figures go
to the kernel log as "brbench: ..." for bench/bridge_modules to read."""
import re
import socket
import statistics
import subprocess
from pathlib import Path

import vmkmod

COUNT = 150000
ROUNDS = 5
SENDER_MAC, SINK_MAC = "02:00:00:60:00:10", "02:00:00:60:00:20"
SINK4 = "192.168.60.200"  # nobody holds it: the sink drops the frames at once


def run(*cmd):
    r = subprocess.run([str(c) for c in cmd], capture_output=True, text=True)
    assert r.returncode == 0, f"{cmd}: {r.stderr}"
    return r.stdout


def lan_up():
    run("ip", "link", "add", "br-lan", "type", "bridge")
    run("ip", "addr", "add", "192.168.60.1/24", "dev", "br-lan")
    run("ip", "link", "set", "br-lan", "up")
    for ns, port, mac in (("sender", "wlan1-1", SENDER_MAC), ("sink", "eth2", SINK_MAC)):
        run("ip", "netns", "add", ns)
        run("ip", "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns)
        run("ip", "-n", ns, "link", "set", "eth0", "address", mac)
        run("ip", "-n", ns, "link", "set", "eth0", "up")
        run("ip", "link", "set", port, "master", "br-lan")
        run("ip", "link", "set", port, "up")
    run("ip", "-n", "sender", "addr", "add", "192.168.60.10/24", "dev", "eth0")
    run("ip", "-n", "sink", "addr", "add", "192.168.60.20/24", "dev", "eth0")
    # The bridge learns where the sink is before the first round.
    run("ip", "netns", "exec", "sink", "busybox", "ping", "-c1", "-W2", "192.168.60.1")


def lan_down():
    for ns, port in (("sender", "wlan1-1"), ("sink", "eth2")):
        subprocess.run(["ip", "link", "del", port], capture_output=True)
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
    subprocess.run(["ip", "link", "del", "br-lan"], capture_output=True)


def pktgen(count=COUNT):
    cmds = [
        ("kpktgend_0", "rem_device_all"), ("kpktgend_0", "add_device eth0"),
        ("eth0", f"count {count}"), ("eth0", "pkt_size 60"), ("eth0", "delay 0"),
        ("eth0", "clone_skb 0"), ("eth0", f"dst {SINK4}"), ("eth0", "src_min 192.168.60.10"),
        ("eth0", "src_max 192.168.60.10"), ("eth0", f"dst_mac {SINK_MAC}"),
        ("eth0", "udp_src_min 40000"), ("eth0", "udp_src_max 40000"),
        ("eth0", "udp_dst_min 9"), ("eth0", "udp_dst_max 9"),
    ]
    script = "; ".join(f"echo '{c}' > /proc/net/pktgen/{f}" for f, c in cmds)
    script += "; echo start > /proc/net/pktgen/pgctrl; cat /proc/net/pktgen/eth0"
    out = run("ip", "netns", "exec", "sender", "sh", "-c", script)
    m = re.search(r"(\d+)pps", out)
    assert m, out
    return int(m.group(1))


def allow_list():
    """The sender first, then 255 other addresses: 256 in all."""
    return [SENDER_MAC] + [f"02:00:00:61:{i // 256:02x}:{i % 256:02x}" for i in range(255)]


def sink_received():
    out = run("ip", "-n", "sink", "-s", "link", "show", "eth0")
    return int(out.split("RX:")[1].splitlines()[1].split()[1])


def fenced():
    """True when a short burst from the sender does not reach the sink."""
    before = sink_received()
    pktgen(1000)
    return sink_received() - before < 10


def kmsg(text):
    with open("/dev/kmsg", "w") as f:
        f.write(f"brbench: {text}\n")


NFT_TABLE = (
    "table bridge brbench {\n"
    "  set allow { type ether_addr; elements = { %s } }\n"
    "  chain portal_mark { type filter hook prerouting priority 2147483647; "
    'iifname "wlan1-1" meta mark set meta mark and 0xfffcffff or 0x20000; }\n'
    "  chain portal_check { type filter hook forward priority -2147483648; "
    "meta mark and 0x30000 == 0x20000 ether saddr != @allow drop; }\n}\n")


def passed_whole(rate_fn):
    """rate_fn() and a check that the sink received what was sent."""
    before = sink_received()
    rate = rate_fn()
    assert sink_received() - before >= COUNT * 0.9, "the sender was not let through"
    return rate


def nft_round(table):
    run("nft", "-f", table)
    try:
        return passed_whole(pktgen)
    finally:
        run("nft", "delete", "table", "bridge", "brbench")


def sockopt(opt, mac):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.setsockopt(socket.IPPROTO_IP, opt, mac.encode())
    finally:
        s.close()


def portalhook_round():
    r = vmkmod.insmod(vmkmod.module_path("portalhook"))
    assert r.returncode == 0, r.stderr
    try:
        Path("/proc/portal_filter/portal_interface_list").write_text("wlan1-1\n")
        for mac in allow_list():
            sockopt(266, mac)
        return passed_whole(pktgen)
    finally:
        assert vmkmod.rmmod("portalhook").returncode == 0


def test_rate_against_nftables_bridge_set():
    lan_up()
    try:
        table = Path(run("mktemp").strip())
        table.write_text(NFT_TABLE % ", ".join(allow_list()))
        rounds = []
        for _ in range(ROUNDS):
            rounds.append((passed_whole(pktgen), nft_round(table), portalhook_round()))
        none, nft, module = (statistics.median(r[i] for r in rounds) for i in range(3))

        # Each check was on the path: without the sender in the set, nothing passes.
        run("nft", "-f", table)
        run("nft", "delete", "element", "bridge", "brbench", "allow", f"{{ {SENDER_MAC} }}")
        assert fenced()
        run("nft", "delete", "table", "bridge", "brbench")
        assert vmkmod.insmod(vmkmod.module_path("portalhook")).returncode == 0
        try:
            Path("/proc/portal_filter/portal_interface_list").write_text("wlan1-1\n")
            assert fenced()
        finally:
            assert vmkmod.rmmod("portalhook").returncode == 0

        ratio = statistics.median(m / n for _, n, m in rounds)
        kmsg(f"none_pps={none:.0f} nft_pps={nft:.0f} portalhook_pps={module:.0f} "
             f"portalhook_vs_nft={ratio:.3f} portalhook_vs_none={module / none:.3f} "
             f"nft_vs_none={nft / none:.3f} rounds={ROUNDS} "
             f"portalhook_vs_nft_by_round={','.join(f'{m / n:.3f}' for _, n, m in rounds)}")
        assert none > 0 and nft > 0 and module > 0
    finally:
        lan_down()
