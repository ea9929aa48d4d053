"""Bridge forwarding rate through portalhook with a full allow list (256
addresses), against an nftables bridge-family table doing the same check
(mark frames from the portal port at pre-routing, then let marked frames
through at forward only when their source address is in a set of the same
256 addresses), and against no filter at all, in one VM run. pktgen in the
client namespace sends UDP frames through br-lan to a host on another port;
the sender is on the allow list, added first so that it is the last one
found. Its rate includes the bridge's whole path, which runs in the
sender's context on veth. The figures go to the kernel log as
"brbench: ..." for bench/bridge_modules to read."""
import re
import socket
import statistics
import subprocess
from pathlib import Path

import vmkmod

COUNT = 200000
ROUNDS = 3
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


def measure():
    return statistics.median(pktgen() for _ in range(ROUNDS))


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


def test_rate_against_nftables_bridge_set():

    lan_up()
    try:
        none = measure()

        table = Path(run("mktemp").strip())
        table.write_text(
            "table bridge brbench {\n"
            f"  set allow {{ type ether_addr; elements = {{ {', '.join(allow_list())} }} }}\n"
            "  chain portal_mark { type filter hook prerouting priority 2147483647; "
            'iifname "wlan1-1" meta mark set meta mark and 0xfffcffff or 0x20000; }\n'
            "  chain portal_check { type filter hook forward priority -2147483648; "
            "meta mark and 0x30000 == 0x20000 ether saddr != @allow drop; }\n}\n")
        run("nft", "-f", table)
        before = sink_received()
        nft = measure()
        assert sink_received() - before >= ROUNDS * COUNT * 0.9, "nftables let the sender through"
        # The check was on the path: without the sender in the set, nothing passes.
        run("nft", "delete", "element", "bridge", "brbench", "allow", f"{{ {SENDER_MAC} }}")
        assert fenced()
        run("nft", "delete", "table", "bridge", "brbench")

        r = vmkmod.insmod(vmkmod.module_path("portalhook"))
        assert r.returncode == 0, r.stderr
        try:
            Path("/proc/portal_filter/portal_interface_list").write_text("wlan1-1\n")
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            for mac in allow_list():
                s.setsockopt(socket.IPPROTO_IP, 266, mac.encode())
            s.close()
            before = sink_received()
            module = measure()
            assert sink_received() - before >= ROUNDS * COUNT * 0.9, "portalhook let the sender through"
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.IPPROTO_IP, 267, SENDER_MAC.encode())
            s.close()
            assert fenced()
        finally:
            assert vmkmod.rmmod("portalhook").returncode == 0

        kmsg(f"none_pps={none:.0f} nft_pps={nft:.0f} portalhook_pps={module:.0f} "
             f"portalhook_vs_nft={module / nft:.3f} portalhook_vs_none={module / none:.3f} "
             f"nft_vs_none={nft / none:.3f}")
        assert none > 0 and nft > 0 and module > 0
    finally:
        lan_down()
