"""Packet rate through the router, in one VM run, with
  (a) no module loaded and no filter,
  (b) an nftables set of 2048 addresses at netdev ingress of the router's
      client-side interface, no module loaded,
  (c) threatblock (with decouple and blockhooks) holding 2048 rules,
  (d) threatblock with an empty rule table.
and (e) decouple and blockhooks alone: the packet hook slots of a stock
kernel, empty (what a router kernel has in its network core; (d)/(e) is the
empty table's own cost).
The traffic matches no address, so every packet is checked and forwarded.
Each of ROUNDS rounds measures the five in turn; the figures are the
medians over the rounds, the ratios the medians of each round's ratios.
pktgen in the client namespace sends, one thread per virtual core, each on its
own veth queue with its own flow (source port); the rate is their sum and
includes the router's whole receive path, which runs in each sender's context
on veth. The figures go to the kernel log as "tbbench: ..." for
bench/threatblock to read."""
import ipaddress
import os
import random
import re
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "vm" / "suites" / "threatblock"))
import tbnet  # noqa: E402
import vmkmod  # noqa: E402

COUNT = 200000
SINK = "10.77.2.200"  # forwarded to the server side, where nobody takes it
ROUNDS = 9


def addresses():
    rng = random.Random(7)
    out = set()
    while len(out) < 2048:
        a = ipaddress.IPv4Address(0x0A000000 | rng.getrandbits(24))
        if a not in ipaddress.ip_network("10.77.0.0/16"):
            out.add(str(a))
    return sorted(out)


THREADS = os.cpu_count() or 1


def pktgen(net):
    """Packets per second of all sender threads together."""
    cmds = []
    for t in range(THREADS):
        dev = f"eth0@{t}"
        cmds += [
            (f"kpktgend_{t}", "rem_device_all"), (f"kpktgend_{t}", f"add_device {dev}"),
            (dev, f"count {COUNT}"), (dev, "pkt_size 60"), (dev, "delay 0"),
            (dev, "clone_skb 0"), (dev, f"dst {SINK}"), (dev, f"src_min {net.CLIENT4}"),
            (dev, f"src_max {net.CLIENT4}"), (dev, f"dst_mac {net.router_mac}"),
            (dev, f"udp_src_min {40000 + t}"), (dev, f"udp_src_max {40000 + t}"),
            (dev, "udp_dst_min 9"), (dev, "udp_dst_max 9"),
            (dev, f"queue_map_min {t}"), (dev, f"queue_map_max {t}"),
        ]
    script = "; ".join(f"echo '{c}' > /proc/net/pktgen/{f}" for f, c in cmds)
    script += "; echo start > /proc/net/pktgen/pgctrl"
    script += "".join(f"; cat /proc/net/pktgen/eth0@{t}" for t in range(THREADS))
    out = tbnet.run("ip", "netns", "exec", net.cns, "sh", "-c", script).stdout
    rates = [int(r) for r in re.findall(r"(\d+)pps", out)]
    assert len(rates) == THREADS, out
    return sum(rates)


def kmsg(text):
    with open("/dev/kmsg", "w") as f:
        f.write(f"tbbench: {text}\n")


def load(*modules):
    for name in modules:
        params = [f"netlink_unit={tbnet.UNIT}"] if name == "threatblock" else []
        r = vmkmod.insmod(vmkmod.module_path(name), *params)
        assert r.returncode == 0, f"{name}: {r.stderr}"


def unload_threatblock():
    for name in ("threatblock", "blockhooks", "decouple"):
        if vmkmod.loaded(name):
            assert vmkmod.rmmod(name).returncode == 0, name


def one_round(net, hosts, table):
    """The four rates, one after the other, so that a slower moment of the
    machine weighs on every configuration of the round alike."""
    none = pktgen(net)
    tbnet.run("nft", "-f", table)
    nft = pktgen(net)
    tbnet.run("nft", "delete", "table", "netdev", "tbbench")
    load("decouple", "blockhooks")
    try:
        hooks = pktgen(net)
        load("threatblock")
        empty = pktgen(net)
        with tbnet.Channel() as c:
            for h in hosts:
                c.send(2, tbnet.rule_msg(dst=h, aging=0xFFFF), flags=tbnet.NLM_F_REQUEST)
        loaded = len(tbnet.rules())
        assert loaded > 0.99 * len(hosts), loaded
        module = pktgen(net)
        # A table at 95 % or more gives up one rule every aging scan.
        left = len(tbnet.rules())
        tbnet.command("block_rule", "f")
    finally:
        unload_threatblock()
    return dict(none=none, nft=nft, module=module, empty=empty, hooks=hooks, loaded=loaded,
                left=left)


def test_rate_without_module_nftables_set_and_threatblock():
    net = tbnet.Net(queues=THREADS).up()
    try:
        tbnet.run("ip", "neigh", "replace", SINK, "lladdr", "02:00:00:00:00:c8", "dev", net.rs,
                  "nud", "permanent")
        hosts = addresses()
        table = Path(tbnet.run("mktemp").stdout.strip())
        table.write_text(
            "table netdev tbbench {\n"
            f"  set blocked {{ type ipv4_addr; elements = {{ {', '.join(hosts)} }} }}\n"
            f"  chain in {{ type filter hook ingress device {net.rc} priority 0; "
            "ip daddr @blocked drop; }\n}\n")
        rounds = [one_round(net, hosts, table) for _ in range(ROUNDS)]

        def rate(k):
            return statistics.median(r[k] for r in rounds)

        def ratio(a, b):  # the median of the rounds' own ratios
            return statistics.median(r[a] / r[b] for r in rounds)
        kmsg(f"vcpus={THREADS} rounds={ROUNDS} a_none_pps={rate('none'):.0f} "
             f"b_nft_pps={rate('nft'):.0f} c_rules_pps={rate('module'):.0f} "
             f"d_empty_pps={rate('empty'):.0f} e_hooks_pps={rate('hooks'):.0f} "
             f"c_vs_b={ratio('module', 'nft'):.3f} c_vs_a={ratio('module', 'none'):.3f} "
             f"d_vs_a={ratio('empty', 'none'):.3f} e_vs_a={ratio('hooks', 'none'):.3f} "
             f"d_vs_e={ratio('empty', 'hooks'):.3f} "
             f"c_rules_loaded={min(r['loaded'] for r in rounds)} "
             f"c_rules_after={min(r['left'] for r in rounds)}")
        assert all(r[k] > 0 for r in rounds for k in ("none", "nft", "module", "empty"))
    finally:
        net.down()
