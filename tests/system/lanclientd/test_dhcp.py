"""Names from leases written by a real DHCP server (dnsmasq) for real DHCP
clients (busybox udhcpc asking with a host name)."""
import os
import shutil

import pytest

import lanrig

UDHCPC_SCRIPT = """#!/bin/sh
case "$1" in
bound|renew) ip addr flush dev "$interface"; ip addr add "$ip/$mask" dev "$interface" ;;
esac
exit 0
"""


def dhcp_client(client, script, hostname=None):
    opts = f"-x hostname:{hostname}" if hostname else ""
    client.sh(f"busybox udhcpc -i eth0 -n -q -t 5 -T 1 -s {script} {opts}")
    out = client.sh("ip -4 -o addr show dev eth0").stdout.split()
    client.ip = out[out.index("inet") + 1].split("/")[0]
    # Traffic from the client puts it into the router's neighbour table.
    client.sh("busybox ping -c1 -W2 192.168.0.1", check=False)
    return client.ip


def dhcp_lan(rig_factory, workdir):
    """A rig with dnsmasq serving the LAN; returns it and the udhcpc script."""
    for tool in ("dnsmasq", "busybox"):
        if not shutil.which(tool):
            pytest.fail(f"{tool} is missing: run make deps")
    rig = rig_factory()
    script = os.path.join(workdir, "udhcpc.script")
    with open(script, "w") as f:
        f.write(UDHCPC_SCRIPT)
    os.chmod(script, 0o755)
    rig.start_dnsmasq()
    return rig, script


@pytest.fixture(scope="module")
def lan(rig_factory, workdir):
    rig, script = dhcp_lan(rig_factory, workdir)
    rig.named = [rig.add_client(None, port=f"eth{i + 1}") for i in range(3)]
    rig.anonymous = rig.add_client(None, port="eth9")
    for i, c in enumerate(rig.named):
        dhcp_client(c, script, hostname=f"phone{i}")
    dhcp_client(rig.anonymous, script)
    rig.start_ubusd()
    rig.start_daemon()
    return rig


def test_lease_file_was_written_by_the_dhcp_server(lan):
    leases = lan.read("/tmp/dhcp.leases")
    for i, c in enumerate(lan.named):
        assert f"{c.mac} {c.ip} phone{i} " in leases
    assert f"{lan.anonymous.mac} {lan.anonymous.ip} * " in leases


def test_clients_are_named_after_their_leases(lan):
    want = {c.ip: f"phone{i}" for i, c in enumerate(lan.named)}
    want[lan.anonymous.ip] = "network device"

    def names():
        got = {ip: e["hostname"] for ip, e in lan.clients_by_ip().items()}
        return got if got == want else None
    lanrig.wait_for(names, timeout=40, what=f"names {want}")
    for c in lan.named + [lan.anonymous]:
        entry = lan.clients_by_ip()[c.ip]
        assert entry["mac"] == c.mac.upper().replace(":", "-")
        assert entry["device_type"] == "unknown"  # dnsmasq writes no sixth column
