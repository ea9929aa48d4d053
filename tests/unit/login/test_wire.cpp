// Checksums, reply network headers and address texts.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "login_wire.h"

namespace {

// Builds a header of ihl 32-bit words, so 7 gives 28 bytes with 8 of options. Total length and
// checksum stay 0; the checks below take lengths from the segment instead.
std::vector<uint8_t> ip4(const char *src, const char *dst, uint8_t proto, uint8_t ihl = 5) {
  std::vector<uint8_t> h(4 * ihl, 0);
  h[0] = (uint8_t)(0x40 | ihl);
  h[1] = 0x10;  // type of service
  h[4] = 0xAB;  // identification
  h[5] = 0xCD;
  h[6] = 0x20;  // more fragments, to see it replaced by DF
  h[8] = 64;
  h[9] = proto;
  inet_pton(AF_INET, src, &h[12]);
  inet_pton(AF_INET, dst, &h[16]);
  for (size_t i = 20; i < h.size(); i++) h[i] = 1;  // options
  return h;
}

// What a receiver checks: the segment with its checksum in place, plus the
// pseudo-header, sums to 0xFFFF (an odd last byte padded with a zero).
uint16_t verify(const std::vector<uint8_t> &iph, const std::vector<uint8_t> &seg) {
  // The pseudo-header's protocol and segment length, followed by both addresses. Carries above 16
  // bits are added back in until none is left.
  uint32_t sum = iph[9] + (uint32_t)seg.size();
  for (int i = 12; i < 20; i += 2) sum += (iph[i] << 8) | iph[i + 1];
  for (size_t i = 0; i < seg.size(); i += 2)
    sum += (seg[i] << 8) | (i + 1 < seg.size() ? seg[i + 1] : 0);
  while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
  return (uint16_t)sum;
}

TEST(Checksum, KnownValuesAndFolding) {
  struct Case {
    const char *what;
    std::vector<uint8_t> seg;  // transport header and payload, checksum field 0
    // The complement of the folded sum: 0xAB23 gives 0x54DC, and 0x10000 folds to 1 and gives
    // 0xFFFE.
    uint16_t want;
  };
  // addresses 0.0.0.0, protocol 17: the sum is the words plus 17 plus L
  Case cases[] = {
      // 9 + 0xAB00 (odd byte as the high byte) + 17 + 9 = 0xAB23
      {"odd payload", {0, 0, 0, 0, 0, 9, 0, 0, 0xAB}, 0x54DC},
      // 0xFFDF + 8 + 17 + 8 is exactly 0x10000, which folds to 1
      {"sum of 0x10000", {0xFF, 0xDF, 0, 0, 0, 8, 0, 0}, 0xFFFE},
      {"even payload", {0, 0, 0, 0, 0, 10, 0, 0, 0x12, 0x34}, (uint16_t)~(10 + 0x1234 + 17 + 10)},
  };
  auto iph = ip4("0.0.0.0", "0.0.0.0", 17);
  for (auto &c : cases) {
    // login_csum takes the payload length, not the segment's, and adds the transport header
    // itself, here the 8 bytes of UDP.
    EXPECT_EQ(login_csum(iph.data(), c.seg.data(), c.seg.size() - 8), c.want) << c.what;
  }
}

TEST(Checksum, ReceiverAcceptsUdpAndTcpOfEveryLength) {
  for (uint8_t proto : {6, 17}) {
    auto iph = ip4("192.168.1.1", "192.168.1.23", proto);
    size_t hlen = proto == 6 ? 32 : 8;  // TCP with 12 option bytes
    // Lengths 0 to 69 cover an empty payload as well as odd and even ones, since an odd last byte
    // needs padding.
    for (size_t payload = 0; payload < 70; payload++) {
      std::vector<uint8_t> seg(hlen + payload);
      for (size_t i = 0; i < seg.size(); i++) seg[i] = (uint8_t)(i * 37 + payload);
      size_t csum_at = proto == 6 ? 16 : 6;
      // The header length in words sits in the upper four bits, 32 / 4 = 8 giving 0x80. It
      // overwrites the pattern byte because the checksum has to count the 12 option bytes.
      if (proto == 6) seg[12] = (uint8_t)((hlen / 4) << 4);
      // The field must be 0 while the sum is taken, or the pattern bytes would be counted in it.
      seg[csum_at] = seg[csum_at + 1] = 0;
      uint16_t c = login_csum(iph.data(), seg.data(), payload);
      seg[csum_at] = (uint8_t)(c >> 8);
      seg[csum_at + 1] = (uint8_t)c;
      EXPECT_EQ(verify(iph, seg), 0xFFFF) << "proto " << int(proto) << " payload " << payload;
    }
  }
}

TEST(Checksum, OtherProtocolsGiveZero) {
  auto iph = ip4("10.0.0.1", "10.0.0.2", 1);
  uint8_t icmp[8] = {8, 0, 0, 0, 1, 2, 3, 4};
  // Protocol 1 has no case in the checksum, so the result is 0 instead of a sum over the message.
  EXPECT_EQ(login_csum(iph.data(), icmp, 0), 0);
}

TEST(Ipv4Header, ReplyHeaderFromClientWithOptions) {
  auto client = ip4("192.168.1.23", "8.8.8.8", 17, 7);
  uint8_t out[20];
  // The new source is the client's destination at offset 16 and the new destination its source at
  // offset 12, which turns the header round for the reply.
  login_iphdr_fill(out, client.data(), 128, &client[16], &client[12]);
  EXPECT_EQ(out[0], 0x45) << "header length 5, no options carried over";
  EXPECT_EQ(out[1], 0x10);
  // The mask keeps the three flag bits. The client's 0x20, more fragments, has to give way to
  // 0x40.
  EXPECT_EQ(out[6] & 0xE0, 0x40) << "Don't Fragment only";
  EXPECT_EQ(out[8], 128);
  EXPECT_EQ(out[9], 17);
  EXPECT_EQ(memcmp(out + 4, &client[4], 2), 0) << "identification kept";
  EXPECT_EQ(memcmp(out + 12, &client[16], 4), 0);
  EXPECT_EQ(memcmp(out + 16, &client[12], 4), 0);
  // the header checksum makes the header sum to 0xFFFF
  out[10] = out[11] = 0;
  uint16_t c = login_ip_csum(out, 20);
  out[10] = (uint8_t)(c >> 8);
  out[11] = (uint8_t)c;
  // With a correct checksum the words sum to 0xFFFF, whose complement is 0.
  EXPECT_EQ(login_ip_csum(out, 20), 0);
}

TEST(Ipv4Header, FilledInPlaceOverTheClientHeader) {
  auto client = ip4("192.168.1.23", "8.8.8.8", 17);
  auto copy = client;
  // Both address pointers lead into the header being overwritten. Writing the new source first
  // would destroy the address needed next, so the function must have read both before it stores
  // either.
  login_iphdr_fill(copy.data(), copy.data(), 255, &copy[16], &copy[12]);
  EXPECT_EQ(memcmp(&copy[12], &client[16], 4), 0);
  EXPECT_EQ(memcmp(&copy[16], &client[12], 4), 0);
}

TEST(Ipv6Header, AddressesExchangedUdpHopLimit45) {
  uint8_t client[40] = {0x60, 0x01, 0x02, 0x03, 0, 20, 0, 64};
  // The client's next header is 0 here and its hop limit 64, so the 17 and 45 expected below
  // cannot have been copied from it.
  client[6] = 0;  // hop-by-hop
  for (int i = 0; i < 16; i++) {
    client[8 + i] = (uint8_t)(0x10 + i);
    client[24 + i] = (uint8_t)(0x80 + i);
  }
  uint8_t out[40];
  login_ip6hdr_fill(out, client);
  EXPECT_EQ(memcmp(out, client, 4), 0) << "version, class and flow label kept";
  EXPECT_EQ(out[6], 17);
  EXPECT_EQ(out[7], 45);
  EXPECT_EQ(memcmp(out + 8, client + 24, 16), 0);
  EXPECT_EQ(memcmp(out + 24, client + 8, 16), 0);
}

TEST(Ipv6Header, UdpChecksumVerifies) {
  uint8_t ip6[40] = {0x60};
  inet_pton(AF_INET6, "fd00:1::1", ip6 + 8);
  inet_pton(AF_INET6, "fd00:1::10", ip6 + 24);
  uint8_t udp[13] = {0, 53, 0x9C, 0x40, 0, 13, 0, 0, 'h', 'e', 'l', 'l', 'o'};
  // Unlike login_csum, this takes the whole UDP length, 8 header bytes plus 5 of text. The odd
  // length also covers the padding of the last byte.
  uint16_t c = login_udp6_csum(ip6, udp, sizeof(udp));
  udp[6] = (uint8_t)(c >> 8);
  udp[7] = (uint8_t)c;
  // receiver's sum over pseudo-header and message
  uint32_t sum = 13 + 17;
  for (int i = 8; i < 40; i += 2) sum += (ip6[i] << 8) | ip6[i + 1];
  for (size_t i = 0; i < sizeof(udp); i += 2) sum += (udp[i] << 8) | (i + 1 < sizeof(udp) ? udp[i + 1] : 0);
  while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
  EXPECT_EQ(sum, 0xFFFFu);
  EXPECT_NE(c, 0) << "a computed 0 goes out as 0xFFFF";
}

TEST(AddressText, Ipv4) {
  // Exactly four numbers up to 255 are accepted with nothing after them. "0001.2.3.4" is refused
  // for its four digits, although its value would fit.
  struct Case {
    const char *text;
    bool ok;
  } cases[] = {{"192.168.1.1", true}, {"0.0.0.0", true}, {"255.255.255.255", true},
               {"256.1.1.1", false}, {"1.2.3", false}, {"1.2.3.4.5", false}, {"1..2.3", false},
               {"1.2.3.4 ", false}, {"", false}, {"0001.2.3.4", false}, {"a.b.c.d", false}};
  for (auto &c : cases) {
    uint8_t out[4], want[4];
    EXPECT_EQ(login_parse_ipv4(c.text, out) == 0, c.ok) << c.text;
    if (c.ok) {
      inet_pton(AF_INET, c.text, want);
      EXPECT_EQ(memcmp(out, want, 4), 0) << c.text;
    }
  }
}

TEST(AddressText, Ipv6) {
  // inet_pton supplies the expected bytes. The two rows with seven groups need "::" to stand for a
  // single zero group, at the end or at the start.
  const char *good[] = {"::", "::1", "fd00:1::1", "FD00:1::ABCD", "1:2:3:4:5:6:7:8", "1::",
                        "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "0:0:0:0:0:0:0:0"};
  for (auto text : good) {
    uint8_t out[16], want[16];
    ASSERT_EQ(login_parse_ipv6(text, out), 0) << text;
    inet_pton(AF_INET6, text, want);
    EXPECT_EQ(memcmp(out, want, 16), 0) << text;
  }
  // Eight groups followed by "::" are refused because nothing is left for it to stand for. The
  // form ending in a dotted IPv4 address is refused too, although inet_pton would take it.
  const char *bad[] = {"", ":", ":::", "1:::2", "1::2::3", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7",
                       "12345::", "::ffff:1.2.3.4", "fd00:1::1:", "g::", "1:2:3:4:5:6:7:8::"};
  for (auto text : bad) {
    uint8_t out[16];
    // The non-zero fill proves that a refused text clears the output, leaving neither old bytes
    // nor a half-parsed address.
    memset(out, 0x5A, sizeof(out));
    EXPECT_EQ(login_parse_ipv6(text, out), -1) << text;
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), std::vector<uint8_t>(16, 0)) << text;
  }
}

}  // namespace
