"""loginredirect with real clients: dig for both login names, the sources
it leaves alone, and curl for the redirect page with client timestamps on."""
import ipaddress
import struct

import loginnet as L
import vmkmod

URL = f"http://{L.LAN_IP}/webpages/login.html"
WWW = f"www.{L.NAME}"
LC2_IP = L.CLIENTS[1][1]


def load_redirect(*extra):
    L.load("loginredirect", f"lan_ip={L.LAN_IP}", f"rediect_url={URL}", *extra)


def test_dns_answers_and_the_sources_left_alone(lan):
    log = vmkmod.KernelLog()
    load_redirect(f"wan_ip={LC2_IP}")
    assert log.lines()[-2:] == [f"Lan Domain: {L.NAME}", f"Lan Domain: {WWW}"]
    for name in (L.NAME, WWW):
        d = lan.dig(L.OUTSIDE_DNS, name)
        assert {"qr", "rd", "ra"} <= d.flags and d.counts["ANSWER"] == 1, d
        assert d.answers == [[f"{name}.", "60", "IN", "A", L.LAN_IP]], d
    # an AAAA query gets type A in both question and answer
    (_, _, data), = L.ask("lc1", L.OUTSIDE_DNS, L.query(L.NAME, 28, qid=9))
    assert struct.unpack("!6H", data[:12]) == (9, 0x8180, 1, 1, 0, 0)
    assert data[12:] == (L.wire(L.NAME) + b"\0" + struct.pack("!HH", 1, 1) + b"\xc0\x0c"
                         + struct.pack("!HHIH", 1, 1, 60, 4)
                         + ipaddress.IPv4Address(L.LAN_IP).packed)
    # other types and names pass
    assert lan.dig(L.OUTSIDE_DNS, L.NAME, "MX").answers[0][3] == "MX"
    assert lan.dig(L.OUTSIDE_DNS, L.OTHER).answers[0][4] == L.DNSMASQ_ANSWER
    # from wan_ip, from lan_ip and from 127.0.0.1 the query passes
    assert lan.dig(L.OUTSIDE_DNS, L.NAME, ns="lc2").answers[0][4] == L.DNSMASQ_ANSWER
    log = vmkmod.KernelLog()
    for src in (L.LAN_IP, "127.0.0.1"):
        r = L.run("dig", "-b", src, f"@{L.OUTSIDE_DNS}", "+short", "+time=2", "+tries=1", L.NAME)
        assert r.stdout.strip() == L.DNSMASQ_ANSWER
    printed = [struct.unpack("<i", ipaddress.IPv4Address(a).packed)[0]
               for a in (L.LAN_IP, "127.0.0.1")]
    assert [l for l in log.lines() if l.startswith("rederect")] == [
        f"rederect input source addr is iph->saddr {v}" for v in printed]


def test_redirect_page_with_client_timestamps_on(lan):
    load_redirect()
    seen = len(lan.web_seen)
    cap = L.Capture("lc1")
    try:
        # a stale timestamp in the page makes a client drop it about half of
        # the time; eight in a row show the page carries none
        for i in range(8):
            host, path = (L.NAME, "/") if i % 2 else (WWW, "/webpages/login.html")
            rc, out = lan.curl(f"http://{host}{path}", resolve=f"{host}:80:{L.LAN_IP}")
            assert rc == 0 and out.startswith("HTTP/1.1 200 OK\r\nConnection: close\r\n"), out
            assert f'location.href="{URL}";' in out
    finally:
        segs = L.tcp_segments(cap.close())
    assert lan.web_seen[seen:] == [], "the web server never saw the requests"
    pages = [s for s in segs if s["sport"] == 80 and s["payload"].startswith(b"HTTP/1.1 200")]
    assert len(pages) == 8
    for page in pages:
        req, = [s for s in segs if s["dport"] == 80 and s["sport"] == page["dport"]
                and s["payload"].startswith(b"GET ")]
        assert page["flags"] & 0x3F == 0x11, "FIN and ACK"
        assert page["doff"] == 20, "no TCP options, so no stale timestamp"
        assert page["ack"] == (req["seq"] + len(req["payload"])) & 0xFFFFFFFF
        assert page["seq"] == req["ack"]


def test_other_requests_pass_to_the_web_server(lan):
    load_redirect()
    seen = len(lan.web_seen)
    resolve = f"{L.NAME}:80:{L.LAN_IP}"
    for url in (f"http://{L.NAME}/index.html", f"http://{L.LAN_IP}/"):
        rc, out = lan.curl(url, resolve=resolve)
        assert rc == 0 and "router web server" in out, (url, out)
    # curl always writes "Host:"; a header name in lower case needs a plain socket
    script = (
        "import socket\n"
        f"s=socket.create_connection(('{L.LAN_IP}',80),timeout=5)\n"
        f"s.sendall(b'GET / HTTP/1.1\\r\\nhost: {L.NAME}\\r\\n\\r\\n')\n"
        "data=b''\n"
        "while True:\n  d=s.recv(4096)\n  if not d: break\n  data+=d\n"
        "print(data.decode())\n")
    assert "router web server" in L.ns_run("lc1", "/usr/bin/python3", "-c", script).stdout
    assert [p for _, p in lan.web_seen[seen:]] == ["/index.html", "/", "/"]


def test_dns_answer_joins_the_tracked_query(lan, conntrack):
    """With connection tracking on, the answer carries the query's (still
    unconfirmed) tracking entry and goes out through the normal path."""
    load_redirect()
    for _ in range(3):
        assert lan.dig(L.OUTSIDE_DNS, L.NAME).answers == [[f"{L.NAME}.", "60", "IN", "A", L.LAN_IP]]
