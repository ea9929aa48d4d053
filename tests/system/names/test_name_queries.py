"""The NetBIOS and mDNS queries and the name cache against real responders,
driven through names_tool in the router namespace."""
import pytest

from names_lan import NAMES_TOOL, ROUTER_IP, Lan


@pytest.fixture
def lan():
    net = Lan()
    yield net
    net.close()


def tool(lan, *argv):
    r = lan.ns(lan.router, NAMES_TOOL, *argv, check=False)
    return r.returncode, r.stdout


def test_real_responders_answer_both_queries(lan):
    smb, smb_ip = lan.add_client(20)
    mdns, mdns_ip = lan.add_client(21)
    quiet, quiet_ip = lan.add_client(22)
    lan.responders.nmbd(smb, smb_ip, "OFFICE-PC")
    lan.responders.avahi(mdns, "kitchen-speaker")
    # Like a real router, with its default route on the WAN side: the mDNS
    # query must still leave through the LAN bridge.
    for cmd in ("ip link add wan0 type veth peer name wan1", "ip addr add 10.99.0.2/24 dev wan0",
                "ip link set wan1 up", "ip link set wan0 up", "ip route add default via 10.99.0.1"):
        lan.ns(lan.router, *cmd.split())

    assert tool(lan, "nbns", smb_ip, "1000") == (0, "9\tOFFICE-PC\n")
    assert tool(lan, "mdns", ROUTER_IP, mdns_ip, "1000") == (0, "15\tkitchen-speaker\n")
    # Each query answers only for its own kind and its own address.
    for argv in (["nbns", mdns_ip, "500"], ["mdns", ROUTER_IP, smb_ip, "500"],
                 ["nbns", quiet_ip, "500"], ["mdns", ROUTER_IP, quiet_ip, "500"]):
        assert tool(lan, *argv) == (1, "0\n"), argv

    # Through the cache and its workers: NetBIOS first, mDNS when it is silent.
    code, out = tool(lan, "lookup", ROUTER_IP, "200", "10000", smb_ip, mdns_ip)
    names = {line.split("\t")[0]: line.split("\t")[1] for line in out.splitlines()}
    assert code == 0, out
    assert names == {smb_ip: "OFFICE-PC", mdns_ip: "kitchen-speaker"}


@pytest.mark.parametrize("kind, answer, stored", [
    ("mdns", b"tv\x01\x1f\x7f\xe9box", "tv^^^^box"),
    ("mdns", b"n" * 63, "n" * 63),
    ("mdns", b"L" * 64 + b"xyz", "L" * 64),
    ("mdns", b"\x00hidden", ""),
    ("nbns", b"PC\x07\x1b\xffONE", "PC^^^ONE"),
])
def test_hostile_names_arrive_sanitised_and_cut(lan, kind, answer, stored):
    client, ip = lan.add_client(30)
    lan.responders.fake(client, ip, **{kind: answer})
    code, out = tool(lan, "lookup", ROUTER_IP, "200", "4000", ip)
    assert out.split("\t")[:2] == [ip, stored]
    assert code == (0 if stored else 1)


def test_netbios_answer_from_another_address_is_not_taken(lan):
    client, ip = lan.add_client(32)
    other = "192.168.77.33"
    lan.ns(client, "ip", "addr", "add", other + "/24", "dev", "eth0")
    lan.responders.fake(client, ip, nbns=b"SPOOFED", nbns_from=other)
    assert tool(lan, "nbns", ip, "1000") == (1, "0\n")


def test_mdns_answer_without_the_question_is_understood(lan):
    client, ip = lan.add_client(34)
    lan.responders.fake(client, ip, mdns=b"garage-cam", mdns_without_question=True)
    assert tool(lan, "mdns", ROUTER_IP, ip, "1000") == (0, "10\tgarage-cam\n")
