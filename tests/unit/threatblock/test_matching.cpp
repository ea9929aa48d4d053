// Packet check: IPv4 forward/reverse matching, IPv6 exact matching, the
// port-80 exemption, the security switch, verdicts and the address-only check.
#include "tb_fixture.h"

#include <cstring>

namespace {

TEST_F(TbTest, Ipv4ForwardAndReverseMatching) {
  struct Case {
    const char *name;
    KeySpec rule;
    PktSpec pkt;
    int verdict;
  };
  auto with_ports = [](KeySpec k, uint16_t sp, uint16_t dp, uint8_t proto) {
    k.sport = sp;
    k.dport = dp;
    k.proto = proto;
    return k;
  };
  // Zero fields of an IPv4 rule match anything. The reverse try swaps addresses and ports
  // together, so a rule with destination port 443 catches a reply whose source port is 443.
  // Verdict 5 blocks by an ordinary rule, 0 lets the packet through.
  Case cases[] = {
      {"dst only, to host", host4("203.0.113.5"), pkt4("192.168.1.2", "203.0.113.5"), 5},
      {"dst only, reply from host", host4("203.0.113.5"), pkt4("203.0.113.5", "192.168.1.2", 443, 1234), 5},
      {"src only, from host", host4(nullptr, "192.168.1.2"), pkt4("192.168.1.2", "8.8.8.8"), 5},
      {"src only, to host", host4(nullptr, "192.168.1.2"), pkt4("8.8.8.8", "192.168.1.2"), 5},
      {"other host", host4("203.0.113.5"), pkt4("192.168.1.2", "203.0.113.6"), 0},
      {"pair, forward", host4("203.0.113.5", "192.168.1.2"), pkt4("192.168.1.2", "203.0.113.5"), 5},
      {"pair, reverse", host4("203.0.113.5", "192.168.1.2"), pkt4("203.0.113.5", "192.168.1.2"), 5},
      {"pair, wrong client", host4("203.0.113.5", "192.168.1.2"), pkt4("192.168.1.3", "203.0.113.5"), 0},
      {"dport, forward", with_ports(host4("203.0.113.5"), 0, 443, 6), pkt4("192.168.1.2", "203.0.113.5", 999, 443), 5},
      {"dport, reverse", with_ports(host4("203.0.113.5"), 0, 443, 6), pkt4("203.0.113.5", "192.168.1.2", 443, 999), 5},
      {"dport differs", with_ports(host4("203.0.113.5"), 0, 443, 6), pkt4("192.168.1.2", "203.0.113.5", 999, 8443), 0},
      {"sport and dport", with_ports(host4("203.0.113.5"), 5000, 53, 17), pkt4("192.168.1.2", "203.0.113.5", 5000, 53, 17), 5},
      {"sport differs", with_ports(host4("203.0.113.5"), 5000, 53, 17), pkt4("192.168.1.2", "203.0.113.5", 5001, 53, 17), 0},
      {"protocol differs", with_ports(host4("203.0.113.5"), 0, 0, 17), pkt4("192.168.1.2", "203.0.113.5"), 0},
      {"protocol any", with_ports(host4("203.0.113.5"), 0, 0, 0), pkt4("192.168.1.2", "203.0.113.5", 0, 0, 1), 5},
  };
  for (const auto &c : cases) {
    tb_rules_flush(&s.rules);
    ASSERT_EQ(add(c.rule), 0) << c.name;
    EXPECT_EQ(check(c.pkt), c.verdict) << c.name;
  }

  // An IPv6 rule whose bytes would read as a matching IPv4 rule, stored in
  // the same bucket, is skipped for IPv4 packets.
  tb_rules_flush(&s.rules);
  KeySpec v6look;
  v6look.family = 1;
  v6look.dst = v4(ip4("203.0.113.5"));
  v6look.dst[14] = 0x01;
  v6look.dst[15] = 0x05;
  ASSERT_EQ(add(v6look), 0);
  EXPECT_EQ(check(pkt4("192.168.1.2", "203.0.113.5")), 0);
}

TEST_F(TbTest, Ipv6RulesMatchExactlyWithoutReverse) {
  const Ip client = v6("2001:db8:1::10"), server = v6("2001:db8:2::20"), zero{};
  KeySpec rule{1, client, server, 0, 443, 6};
  ASSERT_EQ(add(rule), 0);
  // The zero source matches the all-zero address and nothing else, while zero ports and protocol
  // still match anything, as the last two cases show.
  KeySpec from_any{1, zero, v6("2001:db8:3::30"), 0, 0, 0};
  ASSERT_EQ(add(from_any), 0);
  KeySpec v4rule = host4("10.0.0.32");  // same bucket as ::20 region, skipped for IPv6
  ASSERT_EQ(add(v4rule), 0);

  auto p6 = [](Ip src, Ip dst, uint16_t sp, uint16_t dp, std::vector<uint8_t> chain) {
    PktSpec p;
    p.family = 1;
    p.src = src;
    p.dst = dst;
    p.sport = sp;
    p.dport = dp;
    p.v6_chain = std::move(chain);
    return p;
  };
  // A rule with a protocol needs it somewhere in the extension-header chain: {0, 6} satisfies
  // protocol 6, {17} doesn't. The reply passes because IPv6 has no swapped try.
  struct Case {
    const char *name;
    PktSpec pkt;
    int verdict;
  } cases[] = {
      {"forward", p6(client, server, 5555, 443, {0, 6}), 5},
      {"reverse is not matched", p6(server, client, 443, 5555, {6}), 0},
      {"port differs", p6(client, server, 5555, 80, {6}), 0},
      {"no TCP header in chain", p6(client, server, 5555, 443, {17}), 0},
      {"zero source is no wildcard", p6(v6("2001:db8:9::9"), v6("2001:db8:3::30"), 1, 2, {17}), 0},
      {"all-zero source matches", p6(zero, v6("2001:db8:3::30"), 1, 2, {17}), 5},
  };
  for (const auto &c : cases) EXPECT_EQ(check(c.pkt), c.verdict) << c.name;
}

TEST_F(TbTest, Port80ExemptionOnlyInDestinationPass) {
  // A client talking to a blocked web server: its packets match in pass 1
  // (bucket of the destination), the server's replies in pass 2.
  ASSERT_EQ(add(host4("203.0.113.80")), 0);
  auto out = [](bool syn, int payload, uint16_t dport = 80) {
    PktSpec p = pkt4("192.168.1.2", "203.0.113.80", 40000, dport);
    p.syn = syn;
    p.payload = payload;
    return p;
  };
  PktSpec udp80 = pkt4("192.168.1.2", "203.0.113.80", 5000, 80, 17);
  udp80.payload = 0;  // what the UDP parser reports
  // Port 80 traffic passes with SYN set or with no payload, so a connection may open and is
  // blocked at its first plain data segment. The 443 case carries no payload either, yet is
  // blocked because its port isn't exempt.
  struct Case {
    const char *name;
    PktSpec pkt;
    int verdict;
  } cases[] = {
      {"SYN to 80", out(true, 0), 0},
      {"empty segment to 80", out(false, 0), 0},
      {"SYN with data to 80", out(true, 100), 0},
      {"first data segment", out(false, 1), 5},
      {"data to 443", out(false, 0, 443), 5},
      {"UDP to 80 counts as empty", udp80, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(check(c.pkt), c.verdict) << c.name;

  // Same rule keyed on the client's side: the match is found in pass 2.
  tb_rules_flush(&s.rules);
  ASSERT_EQ(add(host4(nullptr, "192.168.1.2")), 0);
  // Port 80 is the source port here, and the exemption holds for it as well.
  PktSpec syn_back = pkt4("203.0.113.77", "192.168.1.2", 80, 40000);
  syn_back.syn = true;
  syn_back.payload = 0;
  EXPECT_EQ(check(syn_back), 0) << "client address is the destination: pass 1";
  PktSpec syn_out = pkt4("192.168.1.2", "203.0.113.77", 40000, 80);
  syn_out.syn = true;
  syn_out.payload = 0;
  EXPECT_EQ(check(syn_out), 5) << "found through the source bucket: no exemption";
}

TEST_F(TbTest, SecurityRulesAndTheSwitch) {
  // Two rules in one chain; the security one is the head (added last).
  ASSERT_EQ(add(host4("203.0.113.5", "192.168.1.2")), 0);
  // Category 0x2000 makes this a security rule, which blocks with 6 instead of 5.
  ASSERT_EQ(add(host4("203.0.113.5"), 0, 0, "", 0x2000), 0);
  PktSpec p = pkt4("192.168.1.2", "203.0.113.5");
  EXPECT_EQ(check(p), 6);
  // The switch turns the matched security rule into a pass; the search does not go on to the
  // ordinary rule behind it, which would give 5.
  s.rules.g_security_disable = 1;
  EXPECT_EQ(check(p), 0) << "first match decides even though a later rule would block";
  // Security rules ignore the port-80 exemption only when enabled.
  s.rules.g_security_disable = 0;
  // An ordinary rule would let this empty SYN to port 80 through; the security rule blocks it.
  PktSpec syn = pkt4("192.168.1.2", "203.0.113.5", 40000, 80);
  syn.syn = true;
  syn.payload = 0;
  EXPECT_EQ(check(syn), 6);
}

TEST_F(TbTest, MatchRefreshesLastHit) {
  tick = 10;
  ASSERT_EQ(add(host4("203.0.113.5")), 0);
  tick = 777;
  ASSERT_EQ(check(pkt4("192.168.1.2", "203.0.113.5")), 5);
  // A match stamps the rule with the current tick; the later packet at 900 matches nothing and
  // leaves 777 in place.
  EXPECT_EQ(find(host4("203.0.113.5"))->last_hit, 777u);
  tick = 900;
  ASSERT_EQ(check(pkt4("192.168.1.2", "203.0.113.6")), 0);
  EXPECT_EQ(find(host4("203.0.113.5"))->last_hit, 777u);
}

TEST_F(TbTest, AddressOnlyCheck) {
  KeySpec k = host4("203.0.113.5");
  k.dport = 443;
  k.proto = 6;
  ASSERT_EQ(add(k), 0);
  ASSERT_EQ(add(KeySpec{1, v6("2001:db8::1"), v6("2001:db8::2"), 0, 0, 0}), 0);
  s.rules.g_security_disable = 1;  // not involved
  // Ports and protocol are compared too, forward and swapped: port 80 or protocol 17 fails the
  // 443/6 rule. The result is 1 or 0 rather than a verdict, and the all-zero tuple matches neither
  // stored rule.
  struct Case {
    tb_tuple4 t;
    int match;
  } cases[] = {
      {{ip4("192.168.1.2"), ip4("203.0.113.5"), 999, 443, 6}, 1},
      {{ip4("203.0.113.5"), ip4("192.168.1.2"), 443, 999, 6}, 1},
      {{ip4("192.168.1.2"), ip4("203.0.113.5"), 999, 80, 6}, 0},
      {{ip4("192.168.1.2"), ip4("203.0.113.5"), 999, 443, 17}, 0},
      {{0, 0, 0, 0, 0}, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(tb_match_for_nss(&s.rules, &c.t), c.match);
  EXPECT_EQ(find(k)->last_hit, tick);
  EXPECT_EQ(count_list(s.log.today), 0u);
}

TEST(TbPacketFields, Ipv4AndTcpHeaders) {
  // 0x45 gives a header of 5 * 4 = 20 bytes, which is the return value; the total length 60 sits
  // in bytes 2 and 3 and the protocol in byte 9.
  uint8_t ip[20] = {0x45, 0, 0, 60, 0, 0, 0, 0, 64, 6, 0, 0, 192, 168, 1, 2, 203, 0, 113, 5};
  tb_pkt p{};
  EXPECT_EQ(tb_pkt_ipv4(&p, ip), 20);
  uint32_t a;
  memcpy(&a, p.daddr, 4);
  EXPECT_EQ(a, 0xCB007105u);
  EXPECT_EQ(tb_ipv4_total_len(ip), 60);

  // 0x9c40 is port 40000, 0x50 a header of 5 words or 20 bytes, and flag 0x02 is SYN. Of the 60 -
  // 20 = 40 segment bytes, 20 remain as payload.
  uint8_t tcp[20] = {0x9c, 0x40, 0, 80, 0, 0, 0, 0, 0, 0, 0, 0, 0x50, 0x02};
  tb_pkt_tcp(&p, tcp, 60 - 20);
  EXPECT_EQ(p.sport, 40000);
  EXPECT_EQ(p.dport, 80);
  EXPECT_EQ(p.syn, 1);
  EXPECT_EQ(p.payload_len, 20);

  // A zero protocol, source or destination makes the parser return -1. Each case starts from a
  // fresh copy of ip, so the changes don't add up.
  struct Pass {
    int proto;
    int src0, dst0;
  } pass[] = {{0, 0, 0}, {6, 1, 0}, {6, 0, 1}};
  for (const auto &c : pass) {
    uint8_t h[20];
    memcpy(h, ip, 20);
    h[9] = c.proto;
    if (c.src0) memset(h + 12, 0, 4);
    if (c.dst0) memset(h + 16, 0, 4);
    EXPECT_EQ(tb_pkt_ipv4(&p, h), -1);
  }
  uint8_t no_options[20];
  memcpy(no_options, ip, 20);
  // The low four bits of 0x40 are 0, so the result is a length of 0, which has to be told apart
  // from -1.
  no_options[0] = 0x40;  // header length 0: not a reason to pass
  EXPECT_EQ(tb_pkt_ipv4(&p, no_options), 0);
}

}  // namespace
