"""logindns with real clients: dig through an outside server and through
the router's own address, the ignore_me switch, IPv6, mDNS and the
discovery answers, and /proc/domain_login_dns."""
import ipaddress
import os
import struct
import subprocess

import dns.message
import dns.rdata
import dns.rdataclass
import dns.rdatatype

import loginnet as L

DNS_PARAMS = (f"lan_ip={L.LAN_IP}", f"lan_ip_6={L.LAN_IP6}",
              f'dut_domain="{L.NAME} {L.ALT_NAME}"')


def load_dns(*extra):
    L.load("loginlib")
    L.load("logindns", *DNS_PARAMS, *extra)


def proc():
    return L.PROC_DNS.read_text()


def module_answer(d, name, rtype, addr):
    """The dig answer is logindns's: one record, TTL 0, recursion flags."""
    assert {"qr", "rd", "ra"} <= d.flags, d
    assert d.counts == {"QUERY": 1, "ANSWER": 1, "AUTHORITY": 0, "ADDITIONAL": 0}, d
    assert d.answers == [[f"{name}.", "0", "IN", rtype, addr]], d


def test_login_names_answered_whatever_the_server(lan):
    load_dns()
    assert proc() == "0"
    module_answer(lan.dig(L.OUTSIDE_DNS, L.NAME), L.NAME, "A", L.LAN_IP)
    assert proc() == "1"
    module_answer(lan.dig(L.OUTSIDE_DNS, L.NAME, "AAAA"), L.NAME, "AAAA", L.LAN_IP6)
    module_answer(lan.dig(L.OUTSIDE_DNS, L.ALT_NAME, ns="lc2"), L.ALT_NAME, "A", L.LAN_IP)
    assert proc() == "0", "the alternative name was the last one answered"

    # an MX query passes to the server, and still marks the name asked
    d = lan.dig(L.OUTSIDE_DNS, L.NAME, "MX")
    assert d.answers and d.answers[0][3] == "MX" and "aa" in d.flags, d
    assert proc() == "1"
    # other names and the router's own address (ignore_me) go to dnsmasq
    assert lan.dig(L.OUTSIDE_DNS, L.OTHER).answers[0][4] == L.DNSMASQ_ANSWER
    assert lan.dig(L.LAN_IP, L.NAME).answers[0][4] == L.DNSMASQ_ANSWER
    # a longer name with the login name as prefix: the bytes after it read as
    # no address type, so it passes
    d = lan.dig(L.OUTSIDE_DNS, f"{L.NAME}.example")
    assert all(a[4] != L.LAN_IP for a in d.answers), d
    # with ignore_me at its default no IPv6 query is answered
    assert lan.dig(L.LAN_IP6, L.NAME, "AAAA").answers == []


def test_ignore_me_off_answers_router_address_and_ipv6(lan):
    load_dns("ignore_me=0")
    module_answer(lan.dig(L.LAN_IP, L.NAME), L.NAME, "A", L.LAN_IP)
    module_answer(lan.dig(L.LAN_IP6, L.NAME, "AAAA"), L.NAME, "AAAA", L.LAN_IP6)
    module_answer(lan.dig("2001:db8::53", L.ALT_NAME, ns="lc2"), L.ALT_NAME, "A", L.LAN_IP)
    # mDNS over IPv6 is left alone (no answer from the group's address)
    assert L.ask("lc1", "ff02::fb%eth0", L.query(L.NAME), port=5353) == []


def parse(data):
    # the discovery answer ends in one padding byte after its records
    return dns.message.from_wire(data, ignore_trailing=True)


def in_data(rr):
    """The rdata of a record with class IN plus the cache-flush bit (0x8001),
    which the parser keeps as opaque bytes."""
    assert rr.rdclass == 0x8001, rr
    if not isinstance(rr[0], dns.rdata.GenericRdata):
        return rr[0]  # a type whose data reads the same in any class
    raw = rr[0].data
    return dns.rdata.from_wire(dns.rdataclass.IN, rr.rdtype, raw, 0, len(raw))


def test_mdns_address_answers_go_to_the_group(lan):
    load_dns()
    q = L.query(L.NAME, flags=0x0000, qid=0x4242)
    (src, ttl, data), = L.ask("lc1", "224.0.0.251", q, port=5353, group=True)
    assert (src, ttl) == (L.LAN_IP, 128)
    qid, flags, qd, an, ns, ar = struct.unpack("!6H", data[:12])
    assert (qid, flags, qd, an, ns, ar) == (0x4242, 0x8400, 0, 1, 0, 0)
    m = parse(data)
    rr, = m.answer
    assert rr.name.to_text() == f"{L.NAME}." and rr.ttl == 120
    assert rr.rdtype == dns.rdatatype.A and in_data(rr).address == L.LAN_IP
    assert proc() == "1"

    # AAAA over mDNS gets the IPv6 address, sized as such
    (_, _, data), = L.ask("lc2", "224.0.0.251", L.query(L.NAME, 28, flags=0), port=5353,
                          group=True)
    rr, = parse(data).answer
    assert rr.rdtype == dns.rdatatype.AAAA and in_data(rr).address == L.LAN_IP6


def test_discovery_answers(lan):
    load_dns()
    (src, ttl, data), = L.ask("lc1", "224.0.0.251", L.query("_alexa._tcp.local", 12, flags=0),
                              port=5353, group=True)
    assert (src, ttl) == (L.LAN_IP, 255)
    assert struct.unpack("!6H", data[:12])[1:] == (0x8400, 0, 3, 0, 0)
    # the instance name router._alexa._tcp.local sits at offset 41; the TXT
    # and SRV owners point there
    assert data[41:48] == b"\x06router" and data[48:50] == b"\xc0\x0c"
    m = parse(data)
    ptr, txt, srv = m.answer
    assert ptr.rdtype == dns.rdatatype.PTR and ptr.ttl == 4500
    assert ptr[0].target.to_text() == "router._alexa._tcp.local."
    assert txt.name.to_text() == srv.name.to_text() == "router._alexa._tcp.local."
    assert txt.rdtype == dns.rdatatype.TXT and txt.ttl == 4500
    strings = in_data(txt).strings
    assert strings[0].startswith(b"skillSetupId=") and len(strings[0]) == 49
    assert strings[1:] == (b"version=1", b"type=Alexa.Networking")
    assert srv.rdtype == dns.rdatatype.SRV and srv.ttl == 120
    srv = in_data(srv)
    assert (srv.priority, srv.weight, srv.port) == (0, 0, 80)
    assert srv.target.to_text() == "homerouter.local."

    (_, _, data), = L.ask("lc1", "224.0.0.251",
                          L.query("router._alexa._tcp.local", 33, flags=0), port=5353, group=True)
    srv, txt = parse(data).answer
    assert srv.rdtype == dns.rdatatype.SRV and txt.rdtype == dns.rdatatype.TXT
    assert txt.name == srv.name and srv.name.to_text() == "router._alexa._tcp.local."
    # a TXT query for either name passes
    assert L.ask("lc1", "224.0.0.251", L.query("_alexa._tcp.local", 16, flags=0),
                 port=5353, group=True) == []


def test_answer_ip_and_udp_headers(lan):
    """The IPv4 answer as sent: checksums right (the client's stack takes it),
    source the server asked, ID 0, DF, TTL 128."""
    load_dns()
    (src, ttl, data), = L.ask("lc1", L.OUTSIDE_DNS, L.query(L.NAME, qid=7))
    assert (src, ttl) == (L.OUTSIDE_DNS, 128)
    assert struct.unpack("!6H", data[:12]) == (7, 0x8180, 1, 1, 0, 0)
    body = data[12:]
    w = L.wire(L.NAME)
    assert body == (w + b"\0" + struct.pack("!HH", 1, 1) + b"\xc0\x0c"
                    + struct.pack("!HHIH", 1, 1, 0, 4) + ipaddress.IPv4Address(L.LAN_IP).packed)


def test_proc_file_reads_and_admin_writes(lan):
    load_dns()
    assert oct(os.stat(L.PROC_DNS).st_mode & 0o777) == "0o666"
    assert L.proc_write(L.PROC_DNS, b"x") == 1 and proc() == "1"
    assert L.proc_write(L.PROC_DNS, b"f") == 1 and proc() == "0"
    assert L.proc_write(L.PROC_DNS, b"xyzxyzxyzxyzxyz") == 15 and proc() == "1"
    with open(L.PROC_DNS, "rb") as f:
        assert f.read(1) == b"1" and f.read() == b""
    # anyone reads; only an administrator writes
    r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                        "/usr/bin/python3", "-c",
                        "import os,sys\n"
                        f"print(open('{L.PROC_DNS}').read())\n"
                        f"fd=os.open('{L.PROC_DNS}',os.O_WRONLY)\n"
                        "try:\n  os.write(fd,b'f')\nexcept OSError as e:\n  print(e.errno)\n"],
                       capture_output=True, text=True)
    assert r.stdout.split() == ["1", "1"], r  # read "1", write EPERM (1)
    assert proc() == "1"
