// portalhook: the allow list, the option value, the decision on a forwarded
// frame from a fenced client, and the frames sent back in the server's name.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "portal_logic.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds Ethernet frames byte by byte and feeds them to the portal code, then reads the verdict or
// the rewritten frame back. Frame describes a packet from client to server by its departures from
// a plain SYN to port 80, build() turns it into bytes, and decide() hands those to the decision.
// The answer tests rewrite a copy of such a frame in place and compare it with the request, with
// the checksum helpers confirming the result. The allow list, option text and mark are tested on
// their own.
const uint8_t kClientMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kServerMac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};

uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
void put16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
void put32(uint8_t *p, uint32_t v) { for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (24 - 8 * i)); }

// Ones' complement sum over the bytes, folded: 0xffff for a correct checksum.
uint16_t csum_fold(const uint8_t *p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += be16(p + i);
  // An odd last byte counts as the high half of a 16-bit word with a zero low half.
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

bool ip_ok(const uint8_t *ip) { return csum_fold(ip, (ip[0] & 15) * 4) == 0xffff; }

bool tcp_ok(const uint8_t *ip) {
  // The length comes from the IPv4 total length, so link padding or left-over bytes behind the
  // packet are not summed.
  size_t ihl = (ip[0] & 15) * 4, len = be16(ip + 2) - ihl;
  uint32_t pseudo = csum_fold(ip + 12, 8) + 6 + uint32_t(len);
  return csum_fold(ip + ihl, len, pseudo) == 0xffff;
}

// Defaults give a 54-byte SYN: 14 bytes Ethernet, 20 IPv4, 20 TCP. Option sizes must be multiples
// of 4, since both header length fields count 4-byte words.
struct Frame {
  uint16_t ethertype = 0x0800;
  bool vlan = false;        // one 802.1Q tag carrying ethertype
  uint8_t proto = 6;
  uint16_t dport = 80;
  uint8_t flags = 0x02;      // SYN
  uint8_t doff_low = 0;     // low four bits of the data-offset byte
  size_t ip_opts = 0;        // bytes of IPv4 options
  size_t tcp_opts = 0;       // bytes of TCP options
  size_t payload = 0;
  uint16_t frag = 0;         // flags and fragment offset field
  int tot_adjust = 0;        // added to the IPv4 total length
  size_t padding = 0;        // link-layer padding after the packet

  Bytes build() const {
    Bytes f(kClientMac, kClientMac + 6);
    // Inserted in front of the client's address, so the frame is addressed to the server and comes
    // from the client.
    f.insert(f.begin(), kServerMac, kServerMac + 6);
    if (vlan) f.insert(f.end(), {0x81, 0x00, 0x00, 0x05});
    f.push_back(uint8_t(ethertype >> 8));
    f.push_back(uint8_t(ethertype));
    // Other protocols get 28 zero bytes in place of headers, so only the type can decide the
    // verdict.
    if (ethertype != 0x0800) {
      f.resize(f.size() + 28, 0);
      return f;
    }
    size_t l3 = f.size(), ihl = 20 + ip_opts;
    size_t l4 = proto == 6 ? 20 + tcp_opts : proto == 17 ? 8 : 8;
    // The checksum fields keep these zeros, so a correct checksum in an answer must have been
    // written by the code under test.
    f.resize(l3 + ihl + l4 + payload, 0);
    uint8_t *ip = &f[l3];
    ip[0] = uint8_t(0x40 | ihl / 4);
    // tot_adjust changes only this field, not the bytes present, which makes the header disagree
    // with the frame.
    put16(ip + 2, uint16_t(ihl + l4 + payload + tot_adjust));
    put16(ip + 4, 0x1234);
    put16(ip + 6, frag);
    ip[8] = 64;
    ip[9] = proto;
    put32(ip + 12, 0x0a000002);  // 10.0.0.2
    put32(ip + 16, 0xcb007150);  // 203.0.113.80
    for (size_t i = 0; i < ip_opts; i++) ip[20 + i] = 1;  // no-op options
    uint8_t *t = ip + ihl;
    put16(t, 40000);
    put16(t + 2, dport);
    if (proto == 6) {
      put32(t + 4, 1000);   // seq
      put32(t + 8, 5000);   // ack
      t[12] = uint8_t((l4 / 4) << 4 | doff_low);
      t[13] = flags;
      put16(t + 14, 64240);
      // Counting bytes, so options that are lost or shifted in an answer show in a comparison.
      for (size_t i = 0; i < tcp_opts; i++) t[20 + i] = uint8_t(i + 1);
    } else if (proto == 17) {
      put16(t + 4, uint16_t(8 + payload));
    }
    for (size_t i = 0; i < payload; i++) t[l4 + i] = uint8_t('A' + i % 26);
    f.resize(f.size() + padding, 0);
    return f;
  }
};

portal_decision decide(const Bytes &b, size_t copied = SIZE_MAX) {
  portal_frame f{b.data(), std::min(copied, b.size()), b.size()};
  portal_decision d;
  portal_decide(&f, &d);
  return d;
}

MacAddr mac(uint8_t last) { return MacAddr{{0x02, 0, 0, 0, 0, last}}; }
int add(portal_allow *a, MacAddr m) { return portal_allow_add(a, &m); }
int remove(portal_allow *a, MacAddr m) { return portal_allow_remove(a, &m); }

TEST(PortalAllowList, CapacityDuplicatesAndRemoval) {
  portal_allow a{};
  for (int i = 0; i < PORTAL_ALLOW_MAX; i++) ASSERT_EQ(add(&a, mac(uint8_t(i))), 0);
  MacAddr extra = {{0x02, 1, 1, 1, 1, 1}};
  // A full list refuses a new address and keeps its count and entries.
  EXPECT_EQ(portal_allow_add(&a, &extra), -1);
  EXPECT_EQ(a.count, unsigned(PORTAL_ALLOW_MAX));
  EXPECT_FALSE(portal_allow_has(&a, extra.b));
  for (int i = 0; i < PORTAL_ALLOW_MAX; i++) EXPECT_TRUE(portal_allow_has(&a, mac(uint8_t(i)).b));

  // Removing frees one place; the others stay.
  EXPECT_EQ(remove(&a, mac(7)), 0);
  EXPECT_FALSE(portal_allow_has(&a, mac(7).b));
  EXPECT_TRUE(portal_allow_has(&a, mac(6).b));
  EXPECT_TRUE(portal_allow_has(&a, mac(8).b));
  EXPECT_EQ(remove(&a, mac(7)), -1);
  EXPECT_EQ(portal_allow_add(&a, &extra), 0);

  portal_allow b{};
  ASSERT_EQ(portal_allow_add(&b, &extra), 0);
  ASSERT_EQ(add(&b, mac(1)), 0);
  // Duplicates are stored as separate entries: after this the list holds three, and one removal
  // takes just one of them.
  ASSERT_EQ(portal_allow_add(&b, &extra), 0);
  EXPECT_EQ(portal_allow_remove(&b, &extra), 0);
  EXPECT_TRUE(portal_allow_has(&b, extra.b)) << "added twice needs two removals";
  EXPECT_EQ(portal_allow_remove(&b, &extra), 0);
  EXPECT_FALSE(portal_allow_has(&b, extra.b));
  EXPECT_TRUE(portal_allow_has(&b, mac(1).b));
  EXPECT_EQ(portal_allow_remove(&b, &extra), -1);
}

TEST(PortalAllowList, AnyOrderOfAdditions) {
  // Addresses that differ in their first or their last byte, added out of order.
  const MacAddr macs[] = {{{0xff, 0, 0, 0, 0, 0x00}}, {{0x00, 0, 0, 0, 0, 0xff}},
                          {{0x02, 0, 0, 0, 0, 0x01}}, {{0x01, 0, 0, 0, 0, 0x02}},
                          {{0x02, 0, 0, 0, 0, 0x00}}, {{0x02, 0xff, 0xff, 0xff, 0xff, 0xff}}};
  portal_allow a{};
  for (const auto &m : macs) ASSERT_EQ(add(&a, m), 0);
  for (const auto &m : macs) EXPECT_TRUE(portal_allow_has(&a, m.b));
  const MacAddr absent[] = {{{0x02, 0, 0, 0, 0, 0x02}}, {{0, 0, 0, 0, 0, 0}},
                            {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}, {{0x01, 0, 0, 0, 0, 0x01}}};
  for (const auto &m : absent) {
    EXPECT_FALSE(portal_allow_has(&a, m.b));
    EXPECT_EQ(remove(&a, m), -1);
  }
  EXPECT_EQ(remove(&a, macs[2]), 0);
  EXPECT_FALSE(portal_allow_has(&a, macs[2].b));
  for (const auto &m : macs) {
    if (&m != &macs[2]) {
      EXPECT_TRUE(portal_allow_has(&a, m.b));
    }
  }
  // Six were added and one removed; the failed removals above did not lower the count.
  EXPECT_EQ(a.count, 5u);
}

TEST(PortalOption, MacText) {
  struct {
    const char *text;
    int rc;
    MacAddr mac;
  } cases[] = {
      {"02:1a:2B:3c:4D:ff", 0, {{0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0xff}}},
      {"00:00:00:00:00:00", 0, {{0, 0, 0, 0, 0, 0}}},
      {"02-1a-2b-3c-4d-5e", -EINVAL, {}},
      {"2:1a:2b:3c:4d:5e:", -EINVAL, {}},
      {"02:1a:2b:3c:4d:5g", -EINVAL, {}},
      {"02:1a:2b:3c:4d:\0\0", -EINVAL, {}},
      {" 2:1a:2b:3c:4d:5e", -EINVAL, {}},
      {"0x:1a:2b:3c:4d:5e", -EINVAL, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    char text[PORTAL_MAC_TEXT_LEN];
    // Copies past a NUL, so each case text needs at least 17 bytes of storage; the one ending in
    // two NULs spells them out for that.
    memcpy(text, c.text, sizeof(text));  // exactly 17 bytes, no terminator
    MacAddr m{};
    EXPECT_EQ(portal_parse_mac(text, &m), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(memcmp(m.b, c.mac.b, 6), 0);
    }
  }
}

// The two bits become binary 10 whatever they held, so 0x30000 turns into 0x20000, and the other
// thirty bits stay: 0xfffcffff becomes 0xfffeffff.
TEST(PortalMark, OnlyBitsSixteenAndSeventeen) {
  EXPECT_EQ(portal_mark(0), 0x20000u);
  EXPECT_EQ(portal_mark(0x10000), 0x20000u);
  EXPECT_EQ(portal_mark(0x30000), 0x20000u);
  EXPECT_EQ(portal_mark(0xfffcffff), 0xfffeffffu);
}

// To port 80 a bare SYN is answered with a SYN-ACK and a segment with data with the page; an ACK
// without data is dropped. Fragments matter by what they carry: a first DNS fragment has the ports
// and passes, a later one has none and is dropped. With tot_adjust 20 the header claims 70 bytes
// where 50 are present.
TEST(PortalDecide, WhatAFencedClientMayDo) {
  auto with = [](auto f) { Frame fr; f(fr); return fr.build(); };
  struct {
    const char *name;
    Bytes frame;
    portal_verdict verdict;
  } cases[] = {
      {"ARP", with([](Frame &f) { f.ethertype = 0x0806; }), PORTAL_PASS},
      {"IPv6", with([](Frame &f) { f.ethertype = 0x86dd; }), PORTAL_PASS},
      {"tagged ARP", with([](Frame &f) { f.vlan = true; f.ethertype = 0x0806; }), PORTAL_PASS},
      {"DNS over UDP", with([](Frame &f) { f.proto = 17; f.dport = 53; f.payload = 30; }), PORTAL_PASS},
      {"DHCP", with([](Frame &f) { f.proto = 17; f.dport = 67; f.payload = 300; }), PORTAL_PASS},
      {"other UDP", with([](Frame &f) { f.proto = 17; f.dport = 123; }), PORTAL_DROP},
      {"ICMP", with([](Frame &f) { f.proto = 1; }), PORTAL_DROP},
      {"DNS over TCP", with([](Frame &f) { f.dport = 53; }), PORTAL_PASS},
      {"HTTPS", with([](Frame &f) { f.dport = 443; }), PORTAL_DROP},
      {"web SYN", Frame().build(), PORTAL_SYNACK},
      {"web SYN with options", with([](Frame &f) { f.tcp_opts = 20; f.ip_opts = 4; }), PORTAL_SYNACK},
      {"web SYN with padding", with([](Frame &f) { f.padding = 6; }), PORTAL_SYNACK},
      {"web SYN asking ECN", with([](Frame &f) { f.flags = 0xc2; }), PORTAL_DROP},
      {"web SYN, reserved bits", with([](Frame &f) { f.doff_low = 1; }), PORTAL_DROP},
      {"handshake ACK", with([](Frame &f) { f.flags = 0x10; }), PORTAL_DROP},
      {"web request", with([](Frame &f) { f.flags = 0x18; f.payload = 80; }), PORTAL_REDIRECT},
      {"tagged web request", with([](Frame &f) { f.vlan = true; f.flags = 0x18; f.payload = 80; }), PORTAL_REDIRECT},
      {"total length short of headers", with([](Frame &f) { f.tot_adjust = -4; }), PORTAL_DROP},
      {"total length beyond frame", with([](Frame &f) { f.flags = 0x18; f.payload = 10; f.tot_adjust = 20; }), PORTAL_DROP},
      {"later fragment", with([](Frame &f) { f.dport = 53; f.proto = 17; f.frag = 0x0010; }), PORTAL_DROP},
      {"first fragment of a request", with([](Frame &f) { f.flags = 0x18; f.payload = 80; f.frag = 0x2000; }), PORTAL_DROP},
      {"first fragment of DNS", with([](Frame &f) { f.proto = 17; f.dport = 53; f.frag = 0x2000; }), PORTAL_PASS},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    portal_decision d = decide(c.frame);
    EXPECT_EQ(d.verdict, c.verdict);
    EXPECT_EQ(d.log, nullptr);
  }
  Frame tagged;
  tagged.vlan = true;
  // The 4-byte tag moves the IPv4 header from 14 to 18.
  EXPECT_EQ(decide(tagged.build()).l3off, 18u);
  EXPECT_EQ(decide(Frame().build()).l3off, 14u);
}

// Unlike a malformed header, a header not fully present lets the frame pass, with a log line
// naming what is missing except for a cut tag. Each length is one byte short, such as 14 + 20 + 7
// = 41 for an 8-byte UDP header.
TEST(PortalDecide, BadHeadersAreTakenApart) {
  Frame udp;
  udp.proto = 17;
  Frame tagged;
  tagged.vlan = true;
  struct {
    const char *name;
    Bytes frame;
    size_t copied;
    portal_verdict verdict;
    const char *log;
  } cases[] = {
      {"no link-layer header", Frame().build(), 13, PORTAL_PASS, "skbuff_ethhdr is null\r\n"},
      {"tag cut off", tagged.build(), 17, PORTAL_PASS, nullptr},
      {"IPv4 header cut off", Frame().build(), 14 + 19, PORTAL_PASS, "skbuff_iphdr is null\r\n"},
      {"tagged IPv4 header cut off", tagged.build(), 18 + 19, PORTAL_PASS, "skbuff_iphdr is null\r\n"},
      {"TCP header cut off", Frame().build(), 14 + 20 + 19, PORTAL_PASS, "skbuff_tcphdr is null\r\n"},
      {"UDP header cut off", udp.build(), 14 + 20 + 7, PORTAL_PASS, "skbuff_udphdr is null\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A separate copy of the cut size, so nothing of the frame lies behind its end where a read
    // past the limit could find it.
    Bytes cut(c.frame.begin(), c.frame.begin() + c.copied);  // exactly what is there
    portal_frame f{cut.data(), cut.size(), cut.size()};
    portal_decision d;
    portal_decide(&f, &d);
    EXPECT_EQ(d.verdict, c.verdict);
    EXPECT_STREQ(d.log ? d.log : "", c.log ? c.log : "");
  }
  // A header length below 20 or another version is no IPv4 we forward.
  Bytes bad = Frame().build();
  // Version 4 with 4 words, only 16 bytes; 0x65 below has a good length but version 6.
  bad[14] = 0x44;
  EXPECT_EQ(decide(bad).verdict, PORTAL_DROP);
  bad[14] = 0x65;
  EXPECT_EQ(decide(bad).verdict, PORTAL_DROP);
}

// The answer is made in the request's own buffer, so the size, options and window stay while MAC
// addresses, IPv4 addresses and ports swap.
TEST(PortalAnswer, SynAckInTheServersName) {
  Frame syn;
  syn.tcp_opts = 12;
  syn.vlan = true;
  syn.padding = 4;
  Bytes in = syn.build(), out = in;
  const size_t l3 = 18;
  ASSERT_EQ(portal_make_synack(out.data(), out.size(), l3), 0);
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(memcmp(&out[0], &in[6], 6), 0);
  EXPECT_EQ(memcmp(&out[6], &in[0], 6), 0);
  EXPECT_EQ(memcmp(&out[12], &in[12], 6), 0) << "tag and type kept";
  const uint8_t *ip = &out[l3], *t = ip + 20;
  EXPECT_EQ(be32(ip + 12), 0xcb007150u);
  EXPECT_EQ(be32(ip + 16), 0x0a000002u);
  EXPECT_EQ(memcmp(ip + 2, &in[l3 + 2], 8), 0) << "other IPv4 fields kept";
  EXPECT_EQ(be16(t), 80);
  EXPECT_EQ(be16(t + 2), 40000);
  EXPECT_EQ(be32(t + 4), 0u);
  // The client's sequence number 1000 plus one, since a SYN takes up one number.
  EXPECT_EQ(be32(t + 8), 1001u);
  EXPECT_EQ(t[13], 0x12);
  EXPECT_EQ(t[12], in[l3 + 20 + 12]) << "data offset kept";
  EXPECT_EQ(memcmp(t + 14, &in[l3 + 20 + 14], 2), 0) << "window kept";
  EXPECT_EQ(memcmp(t + 20, &in[l3 + 40], 12), 0) << "client's options kept";
  EXPECT_TRUE(ip_ok(ip));
  EXPECT_TRUE(tcp_ok(ip));

  Bytes udp = [] { Frame f; f.proto = 17; return f.build(); }();
  EXPECT_EQ(portal_make_synack(udp.data(), udp.size(), 14), -1);
  Bytes cut = Frame().build();
  // The IPv4 header is whole but only 10 of the 20 TCP header bytes are there.
  cut.resize(14 + 30);
  Bytes keep = cut;
  EXPECT_EQ(portal_make_synack(cut.data(), cut.size(), 14), -1);
  EXPECT_EQ(cut, keep) << "nothing changed on failure";
}

// The page text is written into the request's buffer: headers are kept and turned round, the
// payload gives way to the page, and FIN ends the server's side in the same segment.
TEST(PortalAnswer, RedirectPageReplacesTheRequest) {
  const uint8_t addr[4] = {192, 168, 50, 1};
  char page[PORTAL_RESPONSE_MAX + 1];
  int n = portal_build_page(page, sizeof(page), addr);
  const std::string body =
      "<html><head></head><body><script type=\"text/javascript\" language=\"javascript\">"
      "window.location.href=\"http://192.168.50.1:2060/wifidog?url=\"+window.location.href;"
      "</script></body></html>";
  const std::string want = "HTTP/1.1 200 OK\nContent-Type: text/html\nContent-Length: " +
                           std::to_string(body.size()) + "\nConnection: close\n\n" + body;
  ASSERT_EQ(n, int(want.size()));
  EXPECT_EQ(std::string(page), want);
  char other[PORTAL_RESPONSE_MAX + 1];
  const uint8_t widest[4] = {255, 255, 255, 255};
  EXPECT_EQ(portal_build_page(other, sizeof(other), widest), n + 3);
  EXPECT_EQ(portal_build_page(other, 100, addr), -1) << "does not fit";

  for (size_t req_len : {size_t(40), size_t(600)}) {  // shorter and longer than the page
    SCOPED_TRACE(req_len);
    Frame req;
    req.flags = 0x18 | 0x80;  // PSH ACK CWR
    req.payload = req_len;
    req.tcp_opts = 12;
    Bytes in = req.build(), out = in;
    // Room for the page beyond the request, since a 40-byte payload is shorter than the page and
    // the answer grows.
    out.resize(in.size() + size_t(n) + 1);
    long len = portal_make_redirect(out.data(), in.size(), out.size(), 14, page, size_t(n));
    // The 32 is the TCP header with its 12 option bytes; the request's payload length no longer
    // counts.
    ASSERT_EQ(len, long(14 + 20 + 32 + n));
    const uint8_t *ip = &out[14], *t = ip + 20;
    EXPECT_EQ(be16(ip + 2), 20 + 32 + n);
    EXPECT_EQ(be32(ip + 12), 0xcb007150u);
    EXPECT_EQ(be16(t), 80);
    EXPECT_EQ(t[13], 0x80 | 0x11) << "FIN ACK, CWR kept";
    // The server goes on where the client's ACK number says it stands, and acknowledges the whole
    // request: 1000 + 40 gives 1040.
    EXPECT_EQ(be32(t + 4), 5000u);
    EXPECT_EQ(be32(t + 8), 1000u + req_len);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(t + 32), size_t(n)), want);
    EXPECT_EQ(memcmp(&out[0], &in[6], 6), 0);
    EXPECT_TRUE(ip_ok(ip));
    // For the 600-byte request the old payload reaches beyond the page; the new total length keeps
    // it out of the sum.
    EXPECT_TRUE(tcp_ok(ip));
  }

  Frame req;
  req.flags = 0x18;
  req.payload = 10;
  Bytes in = req.build(), out = in;
  // 164 bytes in all, while headers and page need more than 300.
  out.resize(in.size() + 100);
  Bytes keep = out;
  EXPECT_EQ(portal_make_redirect(out.data(), in.size(), out.size(), 14, page, size_t(n)), -1)
      << "no room";
  EXPECT_EQ(out, keep) << "nothing changed on failure";
}

}  // namespace
