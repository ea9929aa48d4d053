"""Many stations on one rig: macvlan devices in one client namespace behind one
bridge port, each with its own MAC and address, known to the router's neighbour
table. Used by the load test and the benchmarks."""
import json
import os
import subprocess
import time

import lanrig

EXPIRY = 4000000000  # far in the future


def host_addresses(router_ip, first_host, count):
    """count addresses from <subnet>.<first_host> on; beyond .254 they go on
    in the next /24 (for a LAN with a shorter prefix), never .0 or .255."""
    a, b, c, _ = (int(x) for x in router_ip.split("."))
    out, host = [], first_host
    while len(out) < count:
        third, last = c + host // 256, host % 256
        if 0 < last < 255:
            out.append(f"{a}.{b}.{third}.{last}")
        host += 1
    return out


class Crowd:
    def __init__(self, rig, count, first_host=2):
        self.rig = rig
        self.client = rig.add_client(None)
        self.client.sh("sysctl -qw net.ipv4.conf.all.arp_ignore=1 net.ipv4.conf.all.arp_announce=2")
        self.hosts = host_addresses(rig.router_ip, first_host, count)
        self.macs = [f"02:6d:00:00:{i // 256:02x}:{i % 256:02x}" for i in range(count)]
        cmds = []
        for i, ip in enumerate(self.hosts):
            cmds += [f"link add mv{i} link eth0 address {self.macs[i]} type macvlan mode bridge",
                     f"addr add {ip}/32 dev mv{i}", f"link set mv{i} up"]
        subprocess.run(["ip", "-n", self.client.ns, "-batch", "-"], input="\n".join(cmds) + "\n",
                       text=True, check=True)
        # Permanent records: the kernel's garbage collector never drops them, so
        # every cycle sees the whole crowd whether it answers or not.
        rig.sh("ip -batch - <<'EOF'\n" + "".join(f"neigh replace {ip} lladdr {self.macs[i]} dev br-lan nud permanent\n"
                                                  for i, ip in enumerate(self.hosts)) + "EOF\n")

    def name(self, i):
        return f"crowd-{i}"

    def write_leases(self):
        """A lease naming every station, so that no name query is ever needed."""
        self.rig.write("/tmp/dhcp.leases", "".join(
            f"{EXPIRY} {mac} {ip} {self.name(i)} * 1\n" for i, (ip, mac) in enumerate(zip(self.hosts, self.macs))))

    def expected(self, steady):
        """ip -> the entry "get" shows once the station is classified."""
        return {ip: {"hostname": self.name(i), "ip": ip, "mac": self.macs[i].upper().replace(":", "-"),
                     "wire_type": "wired", "guest": "NON_GUEST", "device_type": "pc",
                     "steady": i in steady}
                for i, ip in enumerate(self.hosts)}

    def set_silent(self, indices, silent):
        value = 8 if silent else 0
        if indices:
            self.client.sh("; ".join(f"sysctl -qw net.ipv4.conf.mv{i}.arp_ignore={value}" for i in indices))


def wait_all_listed(rig, clients, timeout=60):
    want = {ip: {k: v for k, v in c.items() if k != "steady"} for ip, c in clients.items()}

    def done():
        got = {c["ip"]: c for c in (rig.call("get", {"request_type": 0}) or [])}
        return got == want
    lanrig.wait_for(done, timeout=timeout, what="every station listed and classified")


def run_load(rig, crowd, churn, callers, seconds, pause_ms=100, period_s=8.0, methods=("get",)):
    """Callers of "get" (or of each method in `methods`, `callers` each) at
    random moments while the churn stations go silent and come back every
    period_s. Returns the callers' JSON result, one per method when several."""
    clients = crowd.expected(steady=set(range(len(crowd.hosts))) - set(churn))
    here = os.path.dirname(os.path.abspath(__file__))
    procs = []
    for method in methods:
        plan_path = f"/tmp/load-plan-{method}.json"
        rig.write(plan_path, json.dumps({"callers": callers, "seconds": seconds, "pause_ms": pause_ms,
                                         "clients": clients, "method": method}))
        procs.append(subprocess.Popen(rig.enter() + ["/usr/bin/python3", os.path.join(here, "load_callers.py"),
                                                     lanrig.BUS_SOCKET, plan_path],
                                      stdout=subprocess.PIPE, text=True))
    silent = False
    end = time.monotonic() + seconds
    outs = []
    try:
        while time.monotonic() < end:
            silent = not silent
            crowd.set_silent(churn, silent)
            time.sleep(min(period_s, max(0.0, end - time.monotonic())))
        for proc in procs:
            outs.append(json.loads(proc.communicate(timeout=seconds + 60)[0]))
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        crowd.set_silent(churn, False)
    return outs[0] if len(methods) == 1 else dict(zip(methods, outs))


def percentile(values, p):
    v = sorted(values)
    if not v:
        return float("nan")
    return v[min(len(v) - 1, int(len(v) * p / 100))]
