// The hooks' packet readers: logindns' query reader over IPv4 and IPv6,
// loginredirect's DNS and HTTP readers and conflicttip's segment reader,
// each given a packet from its network header on. Every reader is also
// fed every prefix of its packets in exactly sized buffers (ASan sees any
// read past what it was given) and must then either ask for more or decide
// as it does on the whole packet.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "login_dns.h"
#include "login_redirect.h"
#include "login_tip.h"
#include "dns_query.h"

namespace {

using login_test::Bytes;
using login_test::query;
using login_test::wire;

void put16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }

Bytes addr4(const char *text) {
  Bytes a(4);
  inet_pton(AF_INET, text, a.data());
  return a;
}

// An IPv4 packet with a UDP or TCP header (TCP: 20 + tcp_opts bytes) and payload.
struct Ip4 {
  uint8_t proto = 17;
  const char *src = "192.168.1.10", *dst = "203.0.113.53";
  uint16_t sport = 40000, dport = 53;
  size_t ip_opts = 0, tcp_opts = 0;
  uint16_t frag = 0;
  int tot_adjust = 0;   // added to the total length field
  size_t padding = 0;   // bytes after the packet (link-layer padding)
  uint8_t version = 4;
  uint8_t tcp_flags = 0x18;
  Bytes payload;

  Bytes build() const {
    size_t ihl = 20 + ip_opts, l4 = proto == 6 ? 20 + tcp_opts : 8;
    Bytes p(ihl + l4, 0);
    p[0] = uint8_t(version << 4 | ihl / 4);
    put16(&p[2], uint16_t(ihl + l4 + payload.size() + tot_adjust));
    put16(&p[4], 0x4321);
    put16(&p[6], frag);
    p[8] = 64;
    p[9] = proto;
    Bytes s = addr4(src), d = addr4(dst);
    memcpy(&p[12], s.data(), 4);
    memcpy(&p[16], d.data(), 4);
    for (size_t i = 0; i < ip_opts; i++) p[20 + i] = 1;
    put16(&p[ihl], sport);
    put16(&p[ihl + 2], dport);
    if (proto == 6) {
      p[ihl + 12] = uint8_t((20 + tcp_opts) / 4 << 4);
      p[ihl + 13] = tcp_flags;
      for (size_t i = 0; i < tcp_opts; i++) p[ihl + 20 + i] = 1;
    } else {
      put16(&p[ihl + 4], uint16_t(8 + payload.size()));
    }
    p.insert(p.end(), payload.begin(), payload.end());
    p.resize(p.size() + padding, 0);
    return p;
  }
};

// An IPv6 packet with next header nh (UDP: a UDP header follows) and payload.
Bytes ip6(const Bytes &payload, uint8_t nh = 17, uint16_t dport = 53, int plen_adjust = 0) {
  Bytes p(40 + 8, 0);
  p[0] = 0x60;
  put16(&p[4], uint16_t(8 + payload.size() + plen_adjust));
  p[6] = nh;
  p[7] = 64;
  inet_pton(AF_INET6, "fd00:1::10", &p[8]);
  inet_pton(AF_INET6, "fd00:1::1", &p[24]);
  put16(&p[40], 40000);
  put16(&p[42], dport);
  put16(&p[44], uint16_t(8 + payload.size()));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// Runs read over every prefix of pkt (and the whole) in exactly sized
// buffers; a prefix must either ask for more (only while the packet has
// more) or decide as the whole packet does. Returns the whole packet's result.
template <typename R>
R every_prefix(const Bytes &pkt, R more, const std::function<R(const uint8_t *, size_t, size_t)> &read,
               const std::function<bool(R, R)> &same) {
  Bytes *whole = new Bytes(pkt);
  R full = read(whole->data(), whole->size(), whole->size());
  delete whole;
  EXPECT_FALSE(same(full, more)) << "the whole packet never asks for more";
  for (size_t n = 0; n < pkt.size(); n++) {
    uint8_t *cut = new uint8_t[n ? n : 1];
    memcpy(cut, pkt.data(), n);
    R r = read(cut, n, pkt.size());
    delete[] cut;
    if (!same(r, more)) {
      EXPECT_TRUE(same(r, full)) << "prefix of " << n << " bytes decided otherwise";
    }
  }
  return full;
}

struct Dns : ::testing::Test {
  DnsAnswerState st{};
  void SetUp() override {
    st.n_login = ldns_names_parse(st.login, LDNS_MAX_NAMES, "routerlogin.lan homerouter.lan",
                                  LOGIN_ALT_NAME);
    st.n_discover = ldns_names_parse(st.discover, LDNS_MAX_NAMES, LOGIN_DISCOVER_DEFAULT, nullptr);
    ASSERT_EQ(st.n_login, 2);
    Bytes lan = addr4("192.168.1.1");
    memcpy(st.lan_ip, lan.data(), 4);
  }
  // kind, udp offset and DNS length of the whole packet, checked on every prefix
  ldns_packet read(const Bytes &pkt, bool ipv6, bool ignore_me) {
    ldns_packet last{};
    auto fn = [&](const uint8_t *p, size_t len, size_t wire) {
      ldns_packet r;
      enum ldns_read rc = ldns_packet_read(&st, p, len, wire, ipv6, ignore_me, &r);
      if (rc == LDNS_READ_MORE) return std::string("more");
      if (len == pkt.size()) last = r;
      return std::to_string(r.q.kind) + "/" + std::to_string(r.udp) + "/" +
             std::to_string(r.dns_len) + "/" + std::to_string(r.q.login) + "/" +
             std::to_string(r.q.discover) + "/" + std::to_string(r.q.qtype);
    };
    every_prefix<std::string>(pkt, "more", fn,
                              [](const std::string &a, const std::string &b) { return a == b; });
    return last;
  }
};

TEST_F(Dns, Ipv4Table) {
  Ip4 a;
  a.payload = query("routerlogin.lan", 1);
  struct Case {
    const char *what;
    Ip4 pkt;
    bool ignore_me;
    ldns_kind kind;
  } cases[] = {
      {"A query to an outside server", a, true, LDNS_ADDR},
      {"to lan_ip with ignore_me", [&] { Ip4 p = a; p.dst = "192.168.1.1"; return p; }(), true, LDNS_PASS},
      {"to lan_ip without ignore_me", [&] { Ip4 p = a; p.dst = "192.168.1.1"; return p; }(), false, LDNS_ADDR},
      {"with IPv4 options", [&] { Ip4 p = a; p.ip_opts = 40; return p; }(), true, LDNS_ADDR},
      {"link-layer padding after it", [&] { Ip4 p = a; p.padding = 9; return p; }(), true, LDNS_ADDR},
      {"mDNS port", [&] { Ip4 p = a; p.dport = 5353; p.payload = query("routerlogin.lan", 1, 0); return p; }(), true, LDNS_ADDR},
      {"other port", [&] { Ip4 p = a; p.dport = 54; return p; }(), true, LDNS_PASS},
      {"TCP", [&] { Ip4 p = a; p.proto = 6; return p; }(), true, LDNS_PASS},
      {"first fragment", [&] { Ip4 p = a; p.frag = 0x2000; return p; }(), true, LDNS_PASS},
      {"later fragment", [&] { Ip4 p = a; p.frag = 0x0010; return p; }(), true, LDNS_PASS},
      {"DF is no fragment", [&] { Ip4 p = a; p.frag = 0x4000; return p; }(), true, LDNS_ADDR},
      {"total length past the packet", [&] { Ip4 p = a; p.tot_adjust = 1; return p; }(), true, LDNS_PASS},
      {"total length cuts the type off", [&] { Ip4 p = a; p.tot_adjust = -4; return p; }(), true, LDNS_PASS},
      {"total length below the header", [&] { Ip4 p = a; p.tot_adjust = -(int)(28 + a.payload.size()) + 10; return p; }(), true, LDNS_PASS},
      {"version 6 in an IPv4 packet", [&] { Ip4 p = a; p.version = 6; return p; }(), true, LDNS_PASS},
      {"discovery", [&] { Ip4 p = a; p.dport = 5353; p.payload = query("_alexa._tcp.local", 12, 0); return p; }(), true, LDNS_DISCOVER},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes pkt = c.pkt.build();
    ldns_packet r = read(pkt, false, c.ignore_me);
    EXPECT_EQ(r.q.kind, c.kind);
    if (c.kind != LDNS_PASS) {
      EXPECT_EQ(r.udp, 20 + c.pkt.ip_opts);
      EXPECT_EQ(r.dns_len, c.pkt.payload.size());
      EXPECT_EQ(r.q.mdns, c.pkt.dport == 5353);
    }
  }
}

TEST_F(Dns, OnlyThePeekOfALongQueryIsRead) {
  Ip4 a;
  a.payload = query("routerlogin.lan", 28);
  a.payload.resize(1400, 0xAB);  // additional records, say
  ldns_packet r = read(a.build(), false, true);
  EXPECT_EQ(r.q.kind, LDNS_ADDR);
  EXPECT_EQ(r.dns_len, size_t(LDNS_QUERY_PEEK));
}

TEST_F(Dns, Ipv6Table) {
  Bytes q = query("routerlogin.lan", 28);
  EXPECT_EQ(read(ip6(q), true, false).q.kind, LDNS_ADDR);
  EXPECT_EQ(read(ip6(q), true, true).q.kind, LDNS_PASS) << "ignore_me leaves all IPv6 alone";
  EXPECT_EQ(read(ip6(q, 0), true, false).q.kind, LDNS_PASS) << "extension headers are not walked";
  EXPECT_EQ(read(ip6(q, 17, 5353), true, false).q.kind, LDNS_PASS) << "mDNS over IPv6";
  EXPECT_EQ(read(ip6(q, 17, 53, 1), true, false).q.kind, LDNS_PASS) << "payload past the packet";
  EXPECT_EQ(read(ip6(q, 17, 53, -int(q.size()) - 8), true, false).q.kind, LDNS_PASS)
      << "no room for a UDP header (a jumbogram's 0, say)";
  Bytes v4 = ip6(q);
  v4[0] = 0x40;
  EXPECT_EQ(read(v4, true, false).q.kind, LDNS_PASS);
}

struct Redirect : ::testing::Test {
  RedirectNames names{};
  Bytes wan = addr4("198.51.100.7"), lan = addr4("192.168.1.1");
  void SetUp() override { ASSERT_EQ(lr_names_init(&names, LR_NAME), 0); }

  std::pair<lr_dns_verdict, int> dns(const Bytes &pkt) {
    int name = -9;
    auto fn = [&](const uint8_t *p, size_t len, size_t wire) {
      lr_dns_query q;
      lr_dns_verdict v = lr_dns_read(&names, wan.data(), lan.data(), p, len, wire, &q);
      if (len == pkt.size()) name = q.name;
      if (v != LR_DNS_MORE && v != LR_DNS_PASS) {
        EXPECT_EQ(q.udp, size_t((p[0] & 15) * 4));
      }
      return v;
    };
    lr_dns_verdict v = every_prefix<lr_dns_verdict>(pkt, LR_DNS_MORE, fn,
                                                    [](lr_dns_verdict a, lr_dns_verdict b) { return a == b; });
    return {v, name};
  }

  lr_http_segment http(const Bytes &pkt, lr_http_verdict want) {
    lr_http_segment last{};
    auto fn = [&](const uint8_t *p, size_t len, size_t wire) {
      lr_http_segment s;
      lr_http_verdict v = lr_http_read(p, len, wire, &s);
      if (len == pkt.size()) last = s;
      return v;
    };
    EXPECT_EQ(every_prefix<lr_http_verdict>(pkt, LR_HTTP_MORE, fn,
                                            [](lr_http_verdict a, lr_http_verdict b) { return a == b; }),
              want);
    return last;
  }
};

TEST_F(Redirect, DnsTable) {
  Ip4 a;
  a.payload = query(LR_NAME, 1);
  struct Case {
    const char *what;
    Ip4 pkt;
    lr_dns_verdict v;
    int name;
  } cases[] = {
      {"A", a, LR_DNS_ANSWER, 0},
      {"AAAA for www.", [&] { Ip4 p = a; p.payload = query("www." LR_NAME, 28); return p; }(), LR_DNS_ANSWER, 1},
      {"MX", [&] { Ip4 p = a; p.payload = query(LR_NAME, 15); return p; }(), LR_DNS_PASS, 0},
      {"from lan_ip", [&] { Ip4 p = a; p.src = "192.168.1.1"; return p; }(), LR_DNS_LOCAL_SOURCE, 0},
      {"from 127.0.0.1", [&] { Ip4 p = a; p.src = "127.0.0.1"; return p; }(), LR_DNS_LOCAL_SOURCE, 0},
      {"from lan_ip, other name", [&] { Ip4 p = a; p.src = "192.168.1.1"; p.payload = query("x.lan", 1); return p; }(), LR_DNS_PASS, -1},
      {"from wan_ip", [&] { Ip4 p = a; p.src = "198.51.100.7"; return p; }(), LR_DNS_PASS, -1},
      {"a response", [&] { Ip4 p = a; p.payload = query(LR_NAME, 1, 0x8180); return p; }(), LR_DNS_PASS, -1},
      {"mDNS port", [&] { Ip4 p = a; p.dport = 5353; return p; }(), LR_DNS_PASS, -1},
      {"IPv4 options", [&] { Ip4 p = a; p.ip_opts = 40; return p; }(), LR_DNS_ANSWER, 0},
      {"fragment", [&] { Ip4 p = a; p.frag = 0x2000; return p; }(), LR_DNS_PASS, -1},
      {"total length past the packet", [&] { Ip4 p = a; p.tot_adjust = 3; return p; }(), LR_DNS_PASS, -1},
      {"type cut off by the total length", [&] { Ip4 p = a; p.tot_adjust = -3; return p; }(), LR_DNS_PASS, 0},
      {"TCP", [&] { Ip4 p = a; p.proto = 6; return p; }(), LR_DNS_PASS, -1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto [v, name] = dns(c.pkt.build());
    EXPECT_EQ(v, c.v);
    EXPECT_EQ(name, c.name);
  }
}

TEST_F(Redirect, HttpTable) {
  Ip4 a;
  a.proto = 6;
  a.dport = 80;
  a.dst = "192.168.1.1";
  std::string get = "GET / HTTP/1.1\r\nHost: " LR_NAME "\r\n\r\n";
  a.payload.assign(get.begin(), get.end());
  lr_http_segment s = http(a.build(), LR_HTTP_PAYLOAD);
  EXPECT_EQ(s.ihl, 20u);
  EXPECT_EQ(s.payload, 40u);
  EXPECT_EQ(s.plen, get.size());

  Ip4 opts = a;
  opts.ip_opts = 8;
  opts.tcp_opts = 12;
  s = http(opts.build(), LR_HTTP_PAYLOAD);
  EXPECT_EQ(s.ihl, 28u);
  EXPECT_EQ(s.payload, 28u + 32u);

  Ip4 bare = a;
  bare.payload.clear();
  http(bare.build(), LR_HTTP_PASS);
  Ip4 other = a;
  other.dport = 443;
  http(other.build(), LR_HTTP_PASS);
  Ip4 frag = a;
  frag.frag = 0x2000;
  http(frag.build(), LR_HTTP_PASS);
  Ip4 cut = a;  // the total length leaves no room for a TCP header
  cut.tot_adjust = -int(20 + get.size()) + 4;
  http(cut.build(), LR_HTTP_NO_TCPHDR);
  Ip4 doff = a;  // a data offset past the segment
  doff.payload.clear();
  Bytes p = doff.build();
  p[20 + 12] = 0xF0;
  http(p, LR_HTTP_PASS);
  http(Bytes(19, 0x45), LR_HTTP_NO_IPHDR);
}

TEST(TipSegment, Table) {
  Bytes conflict = addr4("192.168.1.250");
  Ip4 a;
  a.proto = 6;
  a.dport = 80;
  a.dst = "192.168.1.250";
  a.tcp_opts = 12;
  std::string get = "GET /setup HTTP/1.1\r\n\r\n";
  a.payload.assign(get.begin(), get.end());
  auto read = [&](const Bytes &pkt) {
    tip_segment last{};
    auto fn = [&](const uint8_t *p, size_t len, size_t wire) {
      tip_segment s;
      tip_read r = tip_segment_read(p, len, wire, conflict.data(), &s);
      if (r == TIP_READ_SEGMENT) {
        EXPECT_LE(s.ihl + s.thl, len) << "headers within what was read";
      }
      if (len == pkt.size()) last = s;
      return r;
    };
    tip_read r = every_prefix<tip_read>(pkt, TIP_READ_MORE, fn,
                                        [](tip_read x, tip_read y) { return x == y; });
    return std::make_pair(r, last);
  };
  auto [r, s] = read(a.build());
  ASSERT_EQ(r, TIP_READ_SEGMENT);
  EXPECT_EQ(s.ihl, 20u);
  EXPECT_EQ(s.thl, 32u);
  EXPECT_EQ(s.plen, get.size());
  Ip4 opts = a;
  opts.ip_opts = 40;
  opts.tcp_opts = 40;
  std::tie(r, s) = read(opts.build());
  EXPECT_EQ(r, TIP_READ_SEGMENT);
  EXPECT_EQ(s.ihl + s.thl, 120u);

  struct Case {
    const char *what;
    std::function<void(Ip4 &)> change;
  } pass[] = {
      {"other address", [](Ip4 &p) { p.dst = "192.168.1.1"; }},
      {"other port", [](Ip4 &p) { p.dport = 8080; }},
      {"UDP", [](Ip4 &p) { p.proto = 17; }},
      {"fragment", [](Ip4 &p) { p.frag = 0x0001; }},
      {"total length past the packet", [](Ip4 &p) { p.tot_adjust = 1; }},
      {"total length inside the TCP options", [&](Ip4 &p) { p.tot_adjust = -int(get.size()) - 4; }},
  };
  for (auto &c : pass) {
    SCOPED_TRACE(c.what);
    Ip4 p = a;
    c.change(p);
    EXPECT_EQ(read(p.build()).first, TIP_READ_PASS);
  }
}

TEST(TipSegment, CloseOfTheStoredConnectionOnly) {
  Ip4 a;
  a.proto = 6;
  a.dport = 80;
  a.dst = "192.168.1.250";
  Bytes req = a.build();
  tip_conn c;
  tip_conn_of(&c, req.data(), req.data() + 20);
  EXPECT_EQ(c.client_ip, *reinterpret_cast<const uint32_t *>(addr4("192.168.1.10").data()));
  EXPECT_EQ(ntohs(c.server_port), 80);
  EXPECT_EQ(ntohs(c.client_port), 40000);
  EXPECT_EQ(ntohs(c.ip_id), 0x4321);
  struct Case {
    const char *what;
    std::function<void(Ip4 &)> change;
    bool close;
  } cases[] = {
      {"FIN ACK", [](Ip4 &p) { p.tcp_flags = 0x11; }, true},
      {"FIN PSH ACK", [](Ip4 &p) { p.tcp_flags = 0x19; }, true},
      {"FIN without ACK", [](Ip4 &p) { p.tcp_flags = 0x01; }, false},
      {"ACK only", [](Ip4 &p) { p.tcp_flags = 0x10; }, false},
      {"other client port", [](Ip4 &p) { p.tcp_flags = 0x11; p.sport = 40001; }, false},
      {"other client", [](Ip4 &p) { p.tcp_flags = 0x11; p.src = "192.168.1.11"; }, false},
      {"other server", [](Ip4 &p) { p.tcp_flags = 0x11; p.dst = "192.168.1.1"; }, false},
  };
  for (auto &k : cases) {
    Ip4 p = a;
    k.change(p);
    Bytes fin = p.build();
    EXPECT_EQ(tip_is_close(&c, fin.data(), fin.data() + 20), k.close) << k.what;
  }
}

}  // namespace
