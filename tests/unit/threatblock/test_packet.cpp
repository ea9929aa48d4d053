// The module's header readers over whole packets: the IPv6 extension-header
// walk, transport headers that lie beyond the contiguous bytes or beyond the
// packet, and what makes a packet pass unread.
#include "tb_fixture.h"

#include <cstring>

namespace {

// A packet from the network header on, with `linear` contiguous bytes.
struct Packet {
  // src points at this object's lin, and lin points into bytes, so a Packet has to stay where it
  // was built; a copy would still refer to the old object.
  std::vector<uint8_t> bytes;
  tb_linear lin{};
  tb_pkt_src src{};
  Packet(std::vector<uint8_t> b, uint16_t ethertype, size_t linear = SIZE_MAX)
      : bytes(std::move(b)) {
    // The contiguous length is capped at the packet size, so the default of SIZE_MAX means that
    // every byte can be read directly. The sizes come from the member because b has already been
    // moved from.
    lin = {bytes.data(), unsigned(bytes.size()), unsigned(std::min(linear, bytes.size()))};
    src = {&lin, lin.len, ethertype, nullptr};
  }
  int read(tb_pkt &p) const { return tb_pkt_read(&p, &src); }
};

// Builds the 40-byte fixed header and appends the given headers. The caller supplies the first
// next-header value separately, so a test can build chains that do not fit the bytes that follow.
std::vector<uint8_t> ipv6(std::vector<std::vector<uint8_t>> headers, uint8_t first) {
  std::vector<uint8_t> b(40, 0);
  b[0] = 0x60;
  b[6] = first;
  b[8] = 0x20;   // 2001:db8::1 -> 2001:db8::2
  b[9] = 0x01;
  b[10] = 0x0d;
  b[11] = 0xb8;
  b[23] = 1;
  // Fifteen of the sixteen address bytes are copied; the last one is set on its own so that the
  // two addresses differ.
  memcpy(&b[24], &b[8], 15);
  b[39] = 2;
  for (auto &h : headers) b.insert(b.end(), h.begin(), h.end());
  // The payload length excludes the fixed header and can only be filled in once all headers are
  // appended.
  size_t plen = b.size() - 40;
  b[4] = uint8_t(plen >> 8);
  b[5] = uint8_t(plen);
  return b;
}

// len is the number of bytes really placed, while lenfield is what the header claims. Keeping them
// apart lets a case claim more than exists: ext(6, 8, 4) claims (4 + 1) * 8 = 40 bytes where 28
// are present.
std::vector<uint8_t> ext(uint8_t next, size_t len, uint8_t lenfield) {
  std::vector<uint8_t> h(len, 0);
  h[0] = next;
  h[1] = lenfield;
  return h;
}

std::vector<uint8_t> frag(uint8_t next, uint16_t offset_units) {
  std::vector<uint8_t> h(8, 0);
  h[0] = next;
  // The offset occupies the upper 13 bits of this field, and the low three bits stay zero. For 9
  // units the value is 72, so h[2] is 0 and h[3] is 0x48.
  h[2] = uint8_t(offset_units << 3 >> 8);
  h[3] = uint8_t(offset_units << 3);
  return h;
}

std::vector<uint8_t> tcp(uint16_t sport, uint16_t dport, bool syn, size_t data = 0) {
  std::vector<uint8_t> h(20 + data, 0);
  h[0] = uint8_t(sport >> 8);
  h[1] = uint8_t(sport);
  h[2] = uint8_t(dport >> 8);
  h[3] = uint8_t(dport);
  // The upper four bits hold the header length in 4-byte words: 5 words are the 20 bytes allocated
  // before the data. The payload length is worked out from this.
  h[12] = 5 << 4;
  h[13] = syn ? 0x02 : 0x10;
  return h;
}

TEST(TbIpv6Walk, FindsHeadersAsTheKernelChainWalkDoes) {
  // offset counts from the start of the IPv6 header, and -1 means not found. With 16 bytes of
  // destination options and 8 of routing, TCP starts at 40 + 16 + 8 = 64; the AH case gives 40 +
  // (1 + 2) * 4 = 52. A target is reported as soon as a next-header value names it, before its own
  // length is looked at, so a cut TCP header is still found at 48.
  struct Case {
    const char *name;
    std::vector<uint8_t> pkt;
    uint8_t target;
    int offset;
  } cases[] = {
      {"tcp right after", ipv6({tcp(1, 2, false)}, 6), 6, 40},
      {"hop-by-hop then tcp", ipv6({ext(6, 8, 0), tcp(1, 2, false)}, 0), 6, 48},
      {"dest 16 bytes, routing, tcp", ipv6({ext(43, 16, 1), ext(6, 8, 0), tcp(1, 2, false)}, 60), 6, 64},
      {"AH counts 4-byte units plus 2", ipv6({ext(17, 12, 1), std::vector<uint8_t>(8, 0)}, 51), 17, 52},
      {"first fragment walks on", ipv6({frag(6, 0), tcp(1, 2, false)}, 44), 6, 48},
      {"later fragment hides the rest", ipv6({frag(6, 9), tcp(1, 2, false)}, 44), 6, -1},
      {"later fragment is itself found", ipv6({frag(6, 9), tcp(1, 2, false)}, 44), 44, 40},
      {"an extension header as the target", ipv6({ext(60, 8, 0), ext(6, 8, 0), tcp(1, 2, false)}, 0), 60, 48},
      {"no next header ends the chain", ipv6({ext(59, 8, 0)}, 0), 6, -1},
      {"udp is not tcp", ipv6({std::vector<uint8_t>(8, 0)}, 17), 6, -1},
      {"header cut after its first byte", ipv6({std::vector<uint8_t>{6}}, 0), 6, -1},
      {"length beyond the packet", ipv6({ext(6, 8, 4), tcp(1, 2, false)}, 0), 6, -1},
      {"routing header shorter than 4 bytes", ipv6({std::vector<uint8_t>{6, 0, 0}}, 43), 6, -1},
      {"tcp found even if cut short", ipv6({ext(6, 8, 0), std::vector<uint8_t>(4, 0)}, 0), 6, 48},
  };
  for (const auto &c : cases) {
    Packet p(c.pkt, TB_ETH_P_IPV6);
    EXPECT_EQ(tb_ipv6_find_header(&p.src, c.pkt[6], c.target), c.offset) << c.name;
  }
}

TEST(TbPacketRead, TransportFieldsFromContiguousAndCopiedBytes) {
  auto v6 = ipv6({ext(6, 8, 0), tcp(40000, 443, true, 30)}, 0);
  // The packet is 98 bytes long with TCP at 48. The splits leave everything contiguous, end right
  // after the fixed header, or end 2 and 12 bytes into the TCP header, so the reader has to copy.
  // The payload is 98 - 48 - 20 = 30 each time.
  for (size_t linear : {v6.size(), size_t(40), size_t(50), size_t(60)}) {
    Packet p(v6, TB_ETH_P_IPV6, linear);
    tb_pkt k{};
    ASSERT_EQ(p.read(k), TB_PKT_READ) << linear;
    EXPECT_EQ(k.family, 1);
    EXPECT_EQ(k.sport, 40000);
    EXPECT_EQ(k.dport, 443);
    EXPECT_EQ(k.syn, 1);
    EXPECT_EQ(k.payload_len, 30) << linear;
    EXPECT_EQ(k.daddr[15], 2);
  }
  PktSpec udp = pkt4("10.0.0.2", "10.0.0.3", 5353, 53, 17);
  // The split at 22 falls between the two UDP ports, which occupy bytes 20 to 23, so the
  // destination port is beyond the contiguous part.
  Packet p4(packet_bytes(udp), TB_ETH_P_IP, 22);
  tb_pkt k{};
  ASSERT_EQ(p4.read(k), TB_PKT_READ);
  EXPECT_EQ(k.sport, 5353);
  EXPECT_EQ(k.dport, 53);
  EXPECT_EQ(k.payload_len, 0);
}

// A cut transport header is treated differently by family. For IPv4 the packet counts as read with
// port 0, even though 30 bytes include the port fields, because the full TCP header is required.
// For IPv6 it yields TB_PKT_NO_TRANSPORT.
TEST(TbPacketRead, WhatPassesUnreadAndWhatIsReadWithoutPorts) {
  auto v4 = packet_bytes(pkt4("10.0.0.2", "10.0.0.3", 1000, 2000));
  struct Case {
    const char *name;
    std::vector<uint8_t> pkt;
    uint16_t ethertype;
    int rc;
    uint16_t dport;
  } cases[] = {
      {"arp", v4, 0x0806, TB_PKT_PASS, 0},
      {"ipv4 shorter than its header", std::vector<uint8_t>(v4.begin(), v4.begin() + 19), TB_ETH_P_IP,
       TB_PKT_PASS, 0},
      {"ipv4 tcp header cut: no ports", std::vector<uint8_t>(v4.begin(), v4.begin() + 30),
       TB_ETH_P_IP, TB_PKT_READ, 0},
      {"ipv4 whole", v4, TB_ETH_P_IP, TB_PKT_READ, 2000},
      {"ipv6 shorter than its header", std::vector<uint8_t>(39, 0x60), TB_ETH_P_IPV6, TB_PKT_PASS, 0},
      {"ipv6 tcp header cut: the debug dump", ipv6({ext(6, 8, 0), std::vector<uint8_t>(12, 0)}, 0),
       TB_ETH_P_IPV6, TB_PKT_NO_TRANSPORT, 0},
      {"ipv6 without transport", ipv6({ext(59, 8, 0)}, 0), TB_ETH_P_IPV6, TB_PKT_READ, 0},
  };
  for (const auto &c : cases) {
    Packet p(c.pkt, c.ethertype);
    tb_pkt k{};
    EXPECT_EQ(p.read(k), c.rc) << c.name;
    if (c.rc == TB_PKT_READ) {
      EXPECT_EQ(k.dport, c.dport) << c.name;
    }
  }
}

// The module reads an IPv4 packet's ports only when a bucket may hold a rule
// for its addresses: the verdict is the one of the packet read whole, ports,
// reverse test and the port-80 exemption included, and a packet whose
// addresses no rule can match passes with its transport header unread.
TEST_F(TbTest, PortsReadOnlyWhereARuleMayMatchGiveTheWholeReadsVerdict) {
  // One rule needs a port and the other only an address, so the cut packets below tell them apart:
  // without ports the first cannot match, while the second still blocks.
  KeySpec port_rule = host4("10.0.0.3");
  port_rule.dport = 2000;
  ASSERT_EQ(add(port_rule), 0);
  ASSERT_EQ(add(host4("10.0.0.9")), 0);
  auto cut = [](PktSpec p) {
    auto b = packet_bytes(p);
    b.resize(30);  // the TCP header runs past the end: no ports
    return b;
  };
  // A SYN to port 80 without payload passes even though a host rule matches. The "web data
  // blocked" case sends to the same address and port and is blocked, so the exemption covers only
  // the opening of the connection.
  PktSpec syn80 = pkt4("10.0.0.2", "10.0.0.9", 1234, 80);
  syn80.syn = true;
  syn80.payload = 0;
  struct Case {
    const char *name;
    std::vector<uint8_t> pkt;
    int verdict;
  } cases[] = {
      {"to the port", packet_bytes(pkt4("10.0.0.2", "10.0.0.3", 1234, 2000)), 5},
      {"to another port", packet_bytes(pkt4("10.0.0.2", "10.0.0.3", 1234, 2001)), 0},
      {"reply from the port", packet_bytes(pkt4("10.0.0.3", "10.0.0.2", 2000, 1234)), 5},
      {"udp to the port", packet_bytes(pkt4("10.0.0.2", "10.0.0.3", 1234, 2000, 17)), 5},
      {"web SYN exempt", packet_bytes(syn80), 0},
      {"web data blocked", packet_bytes(pkt4("10.0.0.2", "10.0.0.9", 1234, 80)), 5},
      {"cut header, port rule", cut(pkt4("10.0.0.2", "10.0.0.3", 1234, 2000)), 0},
      {"cut header, host rule", cut(pkt4("10.0.0.2", "10.0.0.9", 1234, 80)), 5},
      {"no rule near", packet_bytes(pkt4("10.0.0.2", "10.1.2.77", 1234, 2000)), 0},
  };
  for (const auto &c : cases) {
    Packet p(c.pkt, TB_ETH_P_IP);
    // Both paths start from the same source. The first reads ports at once and then looks for a
    // rule; the second reads only the addresses and leaves it to tb_packet_decide to fetch the
    // ports when they are needed.
    tb_pkt whole{}, head{};
    BlockRule *r_whole = nullptr, *r_head = nullptr;
    ASSERT_EQ(p.read(whole), TB_PKT_READ) << c.name;
    ASSERT_EQ(tb_pkt_read_head(&head, &p.src), TB_PKT_READ) << c.name;
    EXPECT_EQ(tb_packet_verdict(&s.rules, &whole, &r_whole), c.verdict) << c.name;
    EXPECT_EQ(tb_packet_decide(&s.rules, &head, &r_head), c.verdict) << c.name;
    if (c.verdict) {
      EXPECT_EQ(r_head, r_whole) << c.name;
    }
  }
  // The rules sit in buckets 3 and 9, while these addresses lead to buckets 2 and 77. The port
  // field stays 0 although the packet carries 2000, which proves that the transport header was
  // never read.
  Packet far(packet_bytes(pkt4("10.0.0.2", "10.1.2.77", 1234, 2000)), TB_ETH_P_IP);
  tb_pkt k{};
  BlockRule *r = nullptr;
  ASSERT_EQ(tb_pkt_read_head(&k, &far.src), TB_PKT_READ);
  EXPECT_EQ(tb_packet_decide(&s.rules, &k, &r), 0);
  EXPECT_TRUE(k.l4_unread);
  EXPECT_EQ(k.dport, 0);
}

// An IPv6 rule with a protocol looks for that protocol in the packet's own
// chain, behind extension headers too.
TEST_F(TbTest, Ipv6ProtocolTestWalksThePacketsChain) {
  KeySpec rule{1, v6("2001:db8::1"), v6("2001:db8::2"), 0, 0, 17};
  ASSERT_EQ(add(rule), 0);
  PktSpec p;
  p.family = 1;
  p.src = v6("2001:db8::1");
  p.dst = v6("2001:db8::2");
  // The rule asks for protocol 17, which here comes after a hop-by-hop and a destination options
  // header. The next chain has the same addresses but ends in 6, so the protocol alone decides.
  p.v6_chain = {0, 60, 17};
  EXPECT_EQ(check(p), 5);
  p.v6_chain = {0, 60, 6};
  EXPECT_EQ(check(p), 0);
  p.v6_chain = {44, 17};  // first fragment
  EXPECT_EQ(check(p), 5);
}

}  // namespace
