// languard: port tags, the service check of packets for the router, and the
// local_access_flag value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "languard_logic.h"

namespace {

// The first list gives LG_TAG_DEVICE and the second LG_TAG_DENY_ALL. They are matched
// independently, so eth2 in both gets both bits, and eth1 in neither gets 0.
TEST(LanguardTag, ListsOfThePort) {
  EXPECT_EQ(lg_port_tag("wlan1-1 wlan0", "eth3", "wlan1-1"), LG_TAG_DEVICE);
  EXPECT_EQ(lg_port_tag("wlan1-1", "eth3 eth2", "eth2"), LG_TAG_DENY_ALL);
  EXPECT_EQ(lg_port_tag("eth2", "eth2", "eth2"), LG_TAG_DEVICE | LG_TAG_DENY_ALL);
  EXPECT_EQ(lg_port_tag("wlan1-1", "eth3", "eth1"), 0);

  // The second argument is the flag. A nonzero flag relaxes only a port with the DEVICE bit:
  // DENY_ALL alone stays strict with flag 1, while both bits together become relaxed.
  EXPECT_EQ(lg_mode_of(0, 1), LG_MODE_NONE);
  EXPECT_EQ(lg_mode_of(LG_TAG_DEVICE, 0), LG_MODE_STRICT);
  EXPECT_EQ(lg_mode_of(LG_TAG_DEVICE, 7), LG_MODE_RELAXED);
  EXPECT_EQ(lg_mode_of(LG_TAG_DENY_ALL, 1), LG_MODE_STRICT);
  EXPECT_EQ(lg_mode_of(LG_TAG_DEVICE | LG_TAG_DENY_ALL, 1), LG_MODE_RELAXED);
  // Other bits of the traffic-control index are not ours.
  EXPECT_EQ(lg_mode_of(0xfa, 0), LG_MODE_NONE);
}

// True means the port is closed to the packet. Ports closed in relaxed mode are closed in strict
// mode too, never the reverse. 20003 and 0 pin the edges: 20001 and 20002 are closed in both
// modes, the next port in neither.
TEST(LanguardPorts, ClosedSets) {
  struct {
    u16 port;
    bool tcp_strict, tcp_relaxed;
  } tcp[] = {
      {22, true, true},     {80, true, true},    {443, true, true},  {20001, true, true},
      {20002, true, true},  {20, true, false},   {21, true, false},  {139, true, false},
      {445, true, false},   {2222, true, false}, {8200, true, false}, {20005, true, false},
      {53, false, false},   {67, false, false},  {8080, false, false}, {0, false, false},
      {20003, false, false},
  };
  for (const auto &c : tcp) {
    SCOPED_TRACE("tcp " + std::to_string(c.port));
    EXPECT_EQ(lg_tcp_closed(c.port, LG_MODE_STRICT), c.tcp_strict);
    EXPECT_EQ(lg_tcp_closed(c.port, LG_MODE_RELAXED), c.tcp_relaxed);
    // No column for this mode: without a tag every port in the table has to stay open.
    EXPECT_FALSE(lg_tcp_closed(c.port, LG_MODE_NONE));
  }
  // UDP needs the address family as well: 20002 is closed in both modes over IPv6 but open over
  // IPv4. 139, closed to TCP in strict mode, is open here.
  struct {
    u16 port;
    bool v6;
    bool strict, relaxed;
  } udp[] = {
      {137, false, true, false}, {138, true, true, false}, {139, false, false, false},
      {20002, true, true, true}, {20002, false, false, false}, {53, false, false, false},
      {67, true, false, false},  {22, false, false, false},
  };
  for (const auto &c : udp) {
    SCOPED_TRACE("udp " + std::to_string(c.port) + (c.v6 ? " v6" : " v4"));
    EXPECT_EQ(lg_udp_closed(c.port, LG_MODE_STRICT, c.v6), c.strict);
    EXPECT_EQ(lg_udp_closed(c.port, LG_MODE_RELAXED, c.v6), c.relaxed);
    EXPECT_FALSE(lg_udp_closed(c.port, LG_MODE_NONE, c.v6));
  }
}

// Blanks and a sign may lead, and digits are read up to the first other character, so "12abc"
// gives 12. No digits, or a value outside int, gives -EPERM. Length is judged separately: 31 bytes
// still parse, 32 give -EINVAL even though the digits only spell 1.
TEST(LanguardFlag, ParsedLikeADecimalInteger) {
  struct {
    std::string text;
    int rc, value;
  } cases[] = {
      {"1\n", 0, 1},
      {"0", 0, 0},
      {"  42", 0, 42},
      {"-3\n", 0, -3},
      {"+7", 0, 7},
      {"12abc", 0, 12},
      {"2147483647", 0, 2147483647},
      {"-2147483648", 0, -2147483647 - 1},
      {"2147483648", -EPERM, 99},
      {"99999999999999999999", -EPERM, 99},
      {"on\n", -EPERM, 99},
      {"", -EPERM, 99},
      {"\n", -EPERM, 99},
      {"-", -EPERM, 99},
      {std::string(31, ' ') , -EPERM, 99},
      {std::string(30, '0') + "1", 0, 1},
      {std::string(31, '0') + "1", -EINVAL, 99},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    // A marker that no accepted row yields: the failing rows expect 99 back, so a rejected text
    // must leave the output untouched.
    int value = 99;
    EXPECT_EQ(lg_parse_flag(c.text.data(), c.text.size(), &value), c.rc);
    EXPECT_EQ(value, c.value);
  }
}

// An IPv4 packet to the router: header with ip_opts option bytes, then a
// transport header of l4 bytes whose destination port is dport.
std::vector<uint8_t> ipv4(uint8_t proto, uint16_t dport, size_t ip_opts = 0, size_t l4 = 20) {
  // The other header fields, total length and checksum among them, stay zero; the lengths reach
  // the check as arguments instead.
  std::vector<uint8_t> p(20 + ip_opts + l4, 0);
  // Version 4 in the high half, header length in 4-byte words in the low half: 20 bytes give 0x45,
  // and 40 option bytes give 60 / 4 = 15, so 0x4f, the largest the field holds.
  p[0] = uint8_t(0x40 | (20 + ip_opts) / 4);
  p[9] = proto;
  // With l4 of 0 there is no room for a port, and writing one would run past the vector.
  if (l4 >= 4) {
    p[20 + ip_opts + 2] = uint8_t(dport >> 8);
    p[20 + ip_opts + 3] = uint8_t(dport);
  }
  return p;
}

// Passes the size twice, as the bytes at hand and as the packet length, so here the packet counts
// as wholly copied.
bool closed4(const std::vector<uint8_t> &pkt, enum lg_mode mode) {
  // exactly sized: a read past the packet is an ASan error
  auto *heap = new std::vector<uint8_t>(pkt);
  bool r = lg_ipv4_closed(heap->data(), heap->size(), heap->size(), mode);
  delete heap;
  return r;
}

// A port is judged only when the whole transport header is there, 20 bytes for TCP and 8 for UDP.
// The cut rows still hold their port bytes, yet come out open because one byte of the header is
// missing.
TEST(LanguardLocalIn, Ipv4HeaderReads) {
  struct {
    const char *what;
    std::vector<uint8_t> pkt;
    bool strict, relaxed;
  } cases[] = {
      {"TCP 22", ipv4(6, 22), true, true},
      {"TCP 445", ipv4(6, 445), true, false},
      {"TCP 445 after options", ipv4(6, 445, 40), true, false},
      {"TCP 8080", ipv4(6, 8080), false, false},
      {"UDP 137", ipv4(17, 137, 0, 8), true, false},
      {"UDP 20002 over IPv4", ipv4(17, 20002, 0, 8), false, false},
      {"TCP header cut (19 bytes)", ipv4(6, 22, 0, 19), false, false},
      {"UDP header cut (7 bytes)", ipv4(17, 137, 0, 7), false, false},
      {"options past the packet", ipv4(6, 22, 40, 0), false, false},
      {"ICMP", ipv4(1, 22), false, false},
      {"shorter than an IPv4 header", std::vector<uint8_t>(19, 0x45), false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(closed4(c.pkt, LG_MODE_STRICT), c.strict);
    EXPECT_EQ(closed4(c.pkt, LG_MODE_RELAXED), c.relaxed);
    EXPECT_FALSE(closed4(c.pkt, LG_MODE_NONE));
  }
  // A header length below 20 is not a header to read a port after.
  auto bad = ipv4(6, 22);
  // Four words make a 16-byte header, below the minimum of 20.
  bad[0] = 0x44;
  EXPECT_FALSE(closed4(bad, LG_MODE_STRICT));
  // Only the copied bytes are read, however long the packet.
  auto big = ipv4(6, 22, 40);
  // 80 bytes are at hand out of a stated 1500. The port sits at bytes 62 and 63, behind the
  // 60-byte header, so the answer is still found.
  EXPECT_TRUE(lg_ipv4_closed(big.data(), big.size(), 1500, LG_MODE_STRICT));
}

// Takes the transport header alone, with no IP header before it. Both arrays start with source
// port 0x9c40 (40000), so mixing up source and destination would miss the closed port.
TEST(LanguardLocalIn, TransportHeaderOfIpv6) {
  uint8_t udp[8] = {0x9c, 0x40, 0x4e, 0x22};  // to 20002
  EXPECT_TRUE(lg_transport_closed(LG_PROTO_UDP, udp, 8, LG_MODE_RELAXED, true));
  EXPECT_FALSE(lg_transport_closed(LG_PROTO_UDP, udp, 8, LG_MODE_RELAXED, false));
  EXPECT_FALSE(lg_transport_closed(LG_PROTO_UDP, udp, 7, LG_MODE_STRICT, true));
  uint8_t tcp[20] = {0x9c, 0x40, 0x00, 0x16};  // to 22
  EXPECT_TRUE(lg_transport_closed(LG_PROTO_TCP, tcp, 20, LG_MODE_STRICT, true));
  EXPECT_FALSE(lg_transport_closed(LG_PROTO_TCP, tcp, 19, LG_MODE_STRICT, true));
  // The same bytes close port 22 as TCP, so only the protocol number makes the difference.
  EXPECT_FALSE(lg_transport_closed(58, tcp, 20, LG_MODE_STRICT, true)) << "ICMPv6";
}

}  // namespace
