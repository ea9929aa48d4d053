"""Stress loops: unload and reload under a flood, /proc readers and writers
racing loads, a netlink storm from four processes under traffic, the log
pool exhausted by many clients. Each ends with a check of normal traffic
(open flows pass, a new rule blocks, its hit is logged, its delete restores
the path) and a comparison of the kernel's slab memory. Loops run
vmkmod.rounds() times: short in make test, longer under make test-stress."""
import socket
import struct
import time
from pathlib import Path

import tbnet
import vmkmod
import vmstress

N = tbnet.Net
HERE = Path(__file__).resolve().parent
STORM = HERE / "tbstorm.py"
BLOCKED, OPEN = N.SERVER4[1], N.SERVER4[0]
# the flood's destination: forwarded to the server side, where nobody takes it
FLOOD_DST = "10.77.2.200"


def reload_threatblock():
    r = vmkmod.rmmod("threatblock")
    assert r.returncode == 0, r.stderr
    r = vmkmod.insmod(vmkmod.module_path("threatblock"), f"netlink_unit={tbnet.UNIT}")
    assert r.returncode == 0, r.stderr


def udp_ok(net, dst):
    """A UDP exchange that completes within three tries (UDP may lose one)."""
    return any(net.udp(dst) for _ in range(3))


def assert_normal_traffic(net):
    tbnet.flush_all()
    assert net.tcp(OPEN) and udp_ok(net, OPEN), "open flows pass"
    assert net.tcp(BLOCKED) and udp_ok(net, BLOCKED), "no rule left over"
    with tbnet.Channel() as c:
        assert c.add(dst=BLOCKED, text=b"after") == 0
        assert not net.tcp(BLOCKED, timeout=tbnet.BLOCK_WAIT), "a new rule blocks TCP"
        assert not net.udp(BLOCKED, timeout=tbnet.BLOCK_WAIT), "and UDP"
        assert net.tcp(OPEN) and udp_ok(net, OPEN), "other flows still pass"
        assert BLOCKED in (tbnet.PROC / "block_log").read_text(), "the hit is logged"
        assert c.delete(dst=BLOCKED) == 0
    assert net.tcp(BLOCKED), "the delete restores the path"
    tbnet.flush_all()


def flood(net):
    tbnet.run("ip", "neigh", "replace", FLOOD_DST, "lladdr", "02:00:00:00:00:c8",
              "dev", net.rs, "nud", "permanent")
    return vmstress.Flood(net.cns, "eth0", FLOOD_DST, net.router_mac, N.CLIENT4)


def test_unload_and_reload_under_a_flood(net):
    slab = vmstress.SlabWatch()
    with flood(net) as f:
        for _ in range(vmkmod.rounds(5)):
            reload_threatblock()
            # the flood now meets a rule: blocked, logged, redirected
            with tbnet.Channel() as c:
                assert c.add(dst=FLOOD_DST, aging=0xFFFF) == 0
            time.sleep(0.05)
        assert f.sent() > 0
    assert_normal_traffic(net)
    slab.check()


def test_proc_readers_and_writers_race_unload_and_load(net):
    slab = vmstress.SlabWatch()
    storm = vmstress.Storm(STORM, 3, "proc", 2 * vmkmod.stress_scale())
    try:
        for _ in range(vmkmod.rounds(4)):
            reload_threatblock()
            time.sleep(0.1)
    finally:
        outs = storm.wait()
    assert all(" reads, " in o for o in outs), outs
    assert_normal_traffic(net)
    slab.check()


def test_netlink_storm_from_four_processes_under_traffic(net):
    slab = vmstress.SlabWatch()
    with flood(net):
        outs = vmstress.Storm(STORM, 4, "netlink", vmkmod.rounds(120)).wait()
    assert all("netlink" in o for o in outs), outs
    tbnet.command("block_rule", "f")
    tbnet.command("block_log", "f")
    assert tbnet.rules() == []
    assert_normal_traffic(net)
    slab.check()


def test_log_pool_exhausted_by_many_clients_keeps_every_verdict(net, chan):
    """2400 senders (MACs) hit one rule: 2048 entries fill the pool, the
    rest are blocked unlogged with a few lines in the kernel log, and open
    flows pass."""
    assert chan.add(dst=BLOCKED) == 0
    log = vmkmod.KernelLog()

    def make():
        sk = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
        sk.bind(("eth0", 0))
        return sk
    sk = tbnet.in_netns(net.cns, make)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28, 0, 0, 64, 17, 0,
                     socket.inet_aton(N.CLIENT4), socket.inet_aton(BLOCKED))
    udp = struct.pack("!HHHH", 40000, 5001, 8, 0)
    router = bytes.fromhex(net.router_mac.replace(":", ""))
    try:
        for i in range(2400):
            mac = bytes([2, 0x42, 0, (i >> 16) & 255, (i >> 8) & 255, i & 255])
            sk.send(router + mac + b"\x08\x00" + ip + udp)
    finally:
        sk.close()
    rows = (tbnet.PROC / "block_log").read_text().splitlines()[1:]
    assert len(rows) == 2048, len(rows)
    full = log.text().count("no room for new log...")
    assert 1 <= full <= 30, full
    assert not net.tcp(BLOCKED, timeout=tbnet.BLOCK_WAIT), "still blocked, unlogged"
    assert net.tcp(OPEN) and udp_ok(net, OPEN), "open flows pass with the pool full"
    assert_normal_traffic(net)
