"""Login-name queries answered per second on the same LAN, by logindns in
the router's kernel and by dnsmasq with address=/<login name>/<lan ip>:
dnsperf in a client namespace asks an outside server's address for the
login name, which logindns answers at the bridge and dnsmasq (listening on
that address on the router) answers otherwise. Rounds alternate; the
medians go to the kernel log as "ldbench: ..." for bench/logindns."""
import os
import re
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "vm" / "suites" / "login"))
import loginnet as L  # noqa: E402

ROUNDS, SECONDS = 3, 4


def dnsperf(data):
    out = L.ns_run("lc1", "dnsperf", "-s", L.OUTSIDE_DNS, "-d", data, "-l", SECONDS,
                   "-q", 64, "-t", 2, timeout=60).stdout
    qps = re.search(r"Queries per second:\s+([\d.]+)", out)
    done = re.search(r"Queries completed:\s+(\d+)", out)
    assert qps and done and int(done.group(1)) > 0, out
    return float(qps.group(1))


def kmsg(text):
    with open("/dev/kmsg", "w") as f:
        f.write(f"ldbench: {text}\n")


def test_queries_per_second_module_against_dnsmasq():
    lan = L.Lan(dnsmasq_answer=L.LAN_IP).up()
    try:
        data = Path(os.environ.get("VM_SCRATCH", "/tmp")) / "queries.txt"
        data.write_text(f"{L.NAME} A\n" * 100)
        # both answer with the router's address
        assert lan.dig(L.OUTSIDE_DNS, L.NAME).answers[0][4] == L.LAN_IP
        module, dnsmasq = [], []
        for _ in range(ROUNDS):
            L.load("loginlib")
            L.load("logindns", f"lan_ip={L.LAN_IP}")
            module.append(dnsperf(data))
            L.unload_all()
            dnsmasq.append(dnsperf(data))
        m, d = statistics.median(module), statistics.median(dnsmasq)
        kmsg(f"logindns_qps={m:.0f} dnsmasq_qps={d:.0f} ratio={m / d:.2f} "
             f"vm_cores={os.cpu_count()} rounds={ROUNDS}x{SECONDS}s")
    finally:
        L.unload_all()
        lan.down()
