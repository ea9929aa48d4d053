// Name encoding, query recognition and the three answers' bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "login_dns.h"
#include "dns_query.h"

namespace {

using login_test::Bytes;
using login_test::query;
using login_test::wire;

uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// The shared name tables and addresses. Tests refer to names by position, so the order in the two
// lists matters: login 0 is routerlogin.lan, login 1 is homerouter.lan.
struct State : ::testing::Test {
  DnsAnswerState st{};
  void SetUp() override {
    ASSERT_EQ(ldns_names_parse(st.login, LDNS_MAX_NAMES, "routerlogin.lan homerouter.lan",
                               LOGIN_ALT_NAME), 2);
    ASSERT_EQ(ldns_names_parse(st.discover, LDNS_MAX_NAMES, LOGIN_DISCOVER_DEFAULT, nullptr), 2);
    st.n_login = st.n_discover = 2;
    const uint8_t ip[4] = {192, 168, 1, 1};
    memcpy(st.lan_ip, ip, 4);
    // Sixteen different bytes, 0xF0 to 0xFF, so that a shifted or partly copied address shows up
    // in the comparison.
    for (int i = 0; i < 16; i++) st.lan_ip6[i] = (uint8_t)(0xF0 + i);
  }
  ldns_query recognise(const Bytes &q, bool mdns = false, bool ipv6 = false) {
    // an exactly sized copy: any read past the end is an ASan error
    std::vector<uint8_t> *heap = new std::vector<uint8_t>(q);
    // The result outlives the packet copy, which is freed before returning. What the answer
    // builders later take from it must therefore not point into the packet.
    ldns_query r;
    ldns_recognise(&st, heap->data(), heap->size(), mdns, ipv6, &r);
    delete heap;
    return r;
  }
};

// An accepted name takes one byte more than its text, since each dot becomes a length byte and the
// first label needs one too: 17 characters give 18. A label may have 63 characters but not 64, and
// empty labels are refused wherever they stand.
TEST(NameWire, EncodingTable) {
  struct Case {
    std::string text;
    int len;  // -1: refused
  } cases[] = {
      {"_alexa._tcp.local", 18}, {"a", 2}, {"routerlogin.lan", 16},
      {"", -1}, {"a..b", -1}, {".a", -1}, {"a.", -1}, {std::string(63, 'x') + ".lan", 68},
      {std::string(64, 'x') + ".lan", -1},
  };
  for (auto &c : cases) {
    uint8_t out[LDNS_WIRE_MAX];
    int n = ldns_name_wire(c.text.data(), c.text.size(), out, sizeof(out));
    EXPECT_EQ(n, c.len) << c.text;
    if (n > 0) {
      Bytes want = wire(c.text);
      EXPECT_EQ(Bytes(out, out + n), want) << c.text;
    }
  }
}

TEST(NameWire, LongNamesAreCutAndFit) {
  // Ten characters at a time reach 300, and the final "x" makes 301 without leaving a dot at the
  // end, which would be refused as an empty label.
  std::string name;
  while (name.size() < 300) name += "abcdefghi.";
  name += "x";
  uint8_t out[LDNS_WIRE_MAX];
  int n = ldns_name_wire(name.data(), name.size(), out, sizeof(out));
  EXPECT_EQ(n, LDNS_TEXT_MAX + 1);
  // too small an output is refused, not overrun
  uint8_t small[4];
  // Four letters need five bytes with their length byte, one more than the buffer has.
  EXPECT_EQ(ldns_name_wire("abcd", 4, small, sizeof(small)), -1);
}

TEST(NameList, SplitLimitAndAlternative) {
  LoginName tab[LDNS_MAX_NAMES];
  // The fifth name is dropped without an error, so a list that is too long still yields its first
  // four.
  EXPECT_EQ(ldns_names_parse(tab, LDNS_MAX_NAMES, "a.lan b.lan c.lan d.lan e.lan", "b.lan"), 4);
  EXPECT_FALSE(tab[0].alternative);
  EXPECT_TRUE(tab[1].alternative);
  EXPECT_EQ(ldns_names_parse(tab, LDNS_MAX_NAMES, " a.lan  b.lan ", nullptr), 2);
  EXPECT_EQ(ldns_names_parse(tab, LDNS_MAX_NAMES, "", nullptr), 0);
  // One malformed name fails the whole list, even though a good one came before it.
  EXPECT_EQ(ldns_names_parse(tab, LDNS_MAX_NAMES, "good.lan bad..lan", nullptr), -1);
  // the alternative name must match whole, not as a prefix
  EXPECT_EQ(ldns_names_parse(tab, LDNS_MAX_NAMES, "b.lanx", "b.lan"), 1);
  EXPECT_FALSE(tab[0].alternative);
}

// The login and discover columns are positions in the fixture's tables, with -1 for no match. They
// are separate from the kind: a name can be recognised while the query still passes because its
// type or transport is not answered.
TEST_F(State, RecognitionTable) {
  struct Case {
    const char *what;
    Bytes q;
    bool mdns, ipv6;
    ldns_kind kind;
    int login, discover;
  };
  // Its encoding starts with the same 16 bytes as routerlogin.lan. One byte further on, the "x"
  // and the closing zero read as type 0x7800, which is no address type.
  Bytes prefixed = query("routerlogin.lan.x", 1);
  Case cases[] = {
      {"A", query("routerlogin.lan", 1), false, false, LDNS_ADDR, 0, -1},
      {"AAAA, second name", query("homerouter.lan", 28), false, false, LDNS_ADDR, 1, -1},
      {"mDNS A", query("routerlogin.lan", 1, 0), true, false, LDNS_ADDR, 0, -1},
      {"IPv6 DNS", query("routerlogin.lan", 28), false, true, LDNS_ADDR, 0, -1},
      {"IPv6 mDNS is left alone", query("routerlogin.lan", 1, 0), true, true, LDNS_PASS, -1, -1},
      {"MX: name noted, passes", query("routerlogin.lan", 15), false, false, LDNS_PASS, 0, -1},
      {"response", query("routerlogin.lan", 1, 0x8180), false, false, LDNS_PASS, -1, -1},
      {"case matters", query("RouterLogin.lan", 1), false, false, LDNS_PASS, -1, -1},
      {"other name", query("router.lan", 1), false, false, LDNS_PASS, -1, -1},
      // the type is read one byte after the name: here from the label "x"
      {"prefix, no address type", prefixed, false, false, LDNS_PASS, 0, -1},
      {"PTR discovery", query("_alexa._tcp.local", 12, 0), true, false, LDNS_DISCOVER, -1, 0},
      {"SRV discovery", query("router._alexa._tcp.local", 33, 0), true, false, LDNS_DISCOVER, -1, 1},
      {"TXT discovery passes", query("_alexa._tcp.local", 16, 0), true, false, LDNS_PASS, -1, 0},
      {"discovery over IPv6 passes", query("_alexa._tcp.local", 12), false, true, LDNS_PASS, -1, 0},
  };
  for (auto &c : cases) {
    ldns_query r = recognise(c.q, c.mdns, c.ipv6);
    EXPECT_EQ(r.kind, c.kind) << c.what;
    EXPECT_EQ(r.login, c.login) << c.what;
    EXPECT_EQ(r.discover, c.discover) << c.what;
  }
  // a prefixed name whose next bytes happen to read as type 1 is matched
  Bytes lucky = query("routerlogin.lan", 1);
  // The insertion point is the 12-byte header plus the 16-byte name. The byte 0x02 is skipped
  // where the closing zero would be, and 0x00 0x01 then reads as type A.
  lucky.insert(lucky.begin() + 12 + 16, {0x02, 0x00, 0x01});
  EXPECT_EQ(recognise(lucky).kind, LDNS_ADDR);
}

TEST_F(State, EveryTruncationReadsOnlyWhatIsThere) {
  for (const Bytes &full : {query("routerlogin.lan", 1), query("_alexa._tcp.local", 12, 0)}) {
    // The routerlogin.lan query has 12 + 16 + 1 + 4 = 33 bytes, so cuts to 31 or 32 bytes are
    // still recognised and everything shorter passes.
    for (size_t n = 0; n < full.size(); n++) {
      Bytes cut(full.begin(), full.begin() + (long)n);
      ldns_query r = recognise(cut, true);
      // the type ends 2 bytes before the class: anything shorter passes
      bool whole = n >= full.size() - 2;
      EXPECT_EQ(r.kind != LDNS_PASS, whole) << n;
    }
  }
}

TEST_F(State, DnsAddressAnswerBytes) {
  Bytes q = query("routerlogin.lan", 28);
  q[5] = 9;  // a QDCOUNT that lies
  ldns_query r = recognise(q);
  ASSERT_EQ(r.kind, LDNS_ADDR);
  ldns_rr rr;
  ldns_addr_rr(&st, &r, &rr);
  // Source port 0xC350 and destination port 53; the answer must exchange them. Length and checksum
  // are 0 here, so the length found in the answer has to come from the builder.
  const uint8_t udp[8] = {0xC3, 0x50, 0, 53, 0, 0, 0, 0};
  const LoginName &n = st.login[0];
  size_t len = 8 + 12 + ldns_addr_body_len(&rr, n.len);
  // After the UDP and DNS headers come 5 bytes for the question's closing zero, type and class, 28
  // for the answer record with its 16-byte address, and 16 for the encoded name.
  EXPECT_EQ(len, 8u + 12 + 5 + 28 + 16);
  Bytes out(len);
  ASSERT_EQ(ldns_build_addr(out.data(), out.size(), udp, q.data(), n.wire, n.len, &rr), len);
  EXPECT_EQ(be16(&out[0]), 53);
  EXPECT_EQ(be16(&out[2]), 0xC350);
  EXPECT_EQ(be16(&out[4]), len);
  EXPECT_EQ(be16(&out[6]), 0) << "checksum left to the caller";
  const uint8_t *d = &out[8];
  EXPECT_EQ(be16(d), 0x1234);
  // The response bit with recursion desired and recursion available, and no error code.
  EXPECT_EQ(be16(d + 2), 0x8180);
  EXPECT_EQ(be16(d + 4), 1) << "one question, whatever the query claimed";
  EXPECT_EQ(be16(d + 6), 1);
  // The authority and additional counts are read together as one 32-bit value.
  EXPECT_EQ(be32(d + 8), 0u);
  Bytes body(out.begin() + 20, out.end());
  Bytes want = wire("routerlogin.lan");
  // The question ends with a zero byte, type 28 and class 1. The record then names its owner by
  // the pointer 0xC00C, offset 12 where the question's name begins, and has TTL 0 and 16 data
  // bytes.
  want.insert(want.end(), {0, 0, 28, 0, 1, 0xC0, 0x0C, 0, 28, 0, 1, 0, 0, 0, 0, 0, 16});
  want.insert(want.end(), st.lan_ip6, st.lan_ip6 + 16);
  EXPECT_EQ(body, want);
  // a buffer one byte short is refused
  EXPECT_EQ(ldns_build_addr(out.data(), len - 1, udp, q.data(), n.wire, n.len, &rr), 0u);
}

TEST_F(State, MdnsAddressAnswerBytes) {
  Bytes q = query("homerouter.lan", 1, 0x0000);
  ldns_query r = recognise(q, true);
  ASSERT_EQ(r.kind, LDNS_ADDR);
  ldns_rr rr;
  ldns_addr_rr(&st, &r, &rr);
  const uint8_t udp[8] = {0x14, 0xE9, 0x14, 0xE9, 0, 0, 0, 0};
  const LoginName &n = st.login[1];
  size_t len = 8 + 12 + ldns_addr_body_len(&rr, n.len);
  // Without a question the owner name is written out in full: its closing zero, then 10 bytes of
  // type, class, TTL and length, then 4 address bytes make 15.
  EXPECT_EQ(len, 8u + 12 + 15 + n.len);
  Bytes out(len);
  ASSERT_EQ(ldns_build_addr(out.data(), out.size(), udp, q.data(), n.wire, n.len, &rr), len);
  const uint8_t *d = &out[8];
  // Response and authoritative answer, the flags mDNS uses in place of the recursion bits.
  EXPECT_EQ(be16(d + 2), 0x8400);
  EXPECT_EQ(be16(d + 4), 0) << "no question in an mDNS answer";
  EXPECT_EQ(be16(d + 6), 1);
  Bytes body(out.begin() + 20, out.end());
  Bytes want = wire("homerouter.lan");
  // Class 0x8001 is class 1 with the mDNS cache-flush bit set, and the TTL is 120 seconds.
  want.insert(want.end(), {0, 0, 1, 0x80, 0x01, 0, 0, 0, 120, 0, 4, 192, 168, 1, 1});
  EXPECT_EQ(body, want);

  // AAAA over mDNS carries the IPv6 address, sized for it
  r = recognise(query("homerouter.lan", 28, 0), true);
  ldns_addr_rr(&st, &r, &rr);
  EXPECT_EQ(rr.rdlen, 16);
  // The same 11 fixed bytes as for IPv4, now with 16 address bytes instead of 4.
  EXPECT_EQ(ldns_addr_body_len(&rr, n.len), 27u + n.len);
}

// Walks one resource record; returns the offset after it.
size_t skip_name(const Bytes &m, size_t at) {
  while (m[at]) {
    // A byte with its two top bits set starts a two-byte pointer, which ends the name and is not
    // followed. The returned offset is that of the record's type, so callers add the fixed fields
    // and the data length themselves.
    if ((m[at] & 0xC0) == 0xC0) return at + 2;
    at += 1 + m[at];
  }
  return at + 1;
}

TEST_F(State, DiscoveryPtrAnswer) {
  Bytes q = query("_alexa._tcp.local", 12, 0);
  ldns_query r = recognise(q, true);
  const LoginName &n = st.discover[0];
  size_t len = 8 + 12 + ldns_sd_body_len(12, n.len);
  Bytes out(len);
  const uint8_t udp[8] = {0x14, 0xE9, 0x14, 0xE9};
  ASSERT_EQ(ldns_build_sd(out.data(), out.size(), udp, q.data(), n.wire, n.len, r.qtype), len);
  // The UDP header is dropped so that offsets in m are the ones compression pointers use, which
  // count from the start of the DNS message.
  Bytes m(out.begin() + 8, out.end());
  EXPECT_EQ(be16(&m[2]), 0x8400);
  EXPECT_EQ(be16(&m[4]), 0);
  EXPECT_EQ(be16(&m[6]), 3);
  // PTR: owner, then data "router" + pointer to the owner, at offset 41
  size_t at = skip_name(m, 12);
  EXPECT_EQ(be16(&m[at]), 12);
  EXPECT_EQ(be32(&m[at + 4]), 4500u);
  EXPECT_EQ(be16(&m[at + 8]), 9);
  // 12 header bytes, 18 of name and its closing zero put the type at 31, and 10 fixed bytes put
  // the data at 41, or 0x29. The pointer 0xC029 in the next two records relies on this, so a
  // change in the owner's length would break it.
  EXPECT_EQ(at + 10, 41u);
  EXPECT_EQ(Bytes(&m[41], &m[50]), (Bytes{6, 'r', 'o', 'u', 't', 'e', 'r', 0xC0, 0x0C}));
  at += 10 + 9;
  // TXT, owner pointer 0xC029
  EXPECT_EQ(be16(&m[at]), 0xC029);
  EXPECT_EQ(be16(&m[at + 2]), 16);
  EXPECT_EQ(be16(&m[at + 4]), 0x8001);
  EXPECT_EQ(be16(&m[at + 10]), 82);
  // The first text string is 49 bytes long: 13 for "skillSetupId=" and 36 for the identifier. With
  // its length byte it fills 50 of the 82 data bytes.
  EXPECT_EQ(m[at + 12], 49);
  EXPECT_EQ(std::string((const char *)&m[at + 13], 13), "skillSetupId=");
  EXPECT_EQ(std::string((const char *)&m[at + 26], 36), LOGIN_DISCOVER_UUID);
  at += 12 + 82;
  // SRV, owner pointer 0xC029, TTL 120, target homerouter.local
  EXPECT_EQ(be16(&m[at]), 0xC029);
  EXPECT_EQ(be16(&m[at + 2]), 33);
  EXPECT_EQ(be32(&m[at + 6]), 120u);
  // Priority, weight and port take 6 bytes, and the target 17 plus its closing zero, together 24.
  // The port is therefore at 12 + 4 = 16 from the record's start.
  EXPECT_EQ(be16(&m[at + 10]), 24);
  EXPECT_EQ(be16(&m[at + 16]), 80);
  Bytes target = wire("homerouter.local");
  target.push_back(0);
  EXPECT_EQ(Bytes(&m[at + 18], &m[at + 18 + target.size()]), target);
  at += 12 + 24;
  EXPECT_EQ(at + 1, m.size()) << "one closing byte";
  EXPECT_EQ(m[at], 0);
}

TEST_F(State, DiscoverySrvAnswer) {
  Bytes q = query("router._alexa._tcp.local", 33, 0);
  ldns_query r = recognise(q, true);
  const LoginName &n = st.discover[1];
  size_t len = 8 + 12 + ldns_sd_body_len(33, n.len);
  Bytes out(len);
  const uint8_t udp[8] = {0x14, 0xE9, 0x14, 0xE9};
  ASSERT_EQ(ldns_build_sd(out.data(), out.size(), udp, q.data(), n.wire, n.len, r.qtype), len);
  Bytes m(out.begin() + 8, out.end());
  EXPECT_EQ(be16(&m[6]), 2);
  size_t at = skip_name(m, 12);
  EXPECT_EQ(be16(&m[at]), 33);
  // skip_name stopped at the type, so 10 bytes of fixed fields and 24 of data lead to the TXT
  // record.
  at += 10 + 24;
  EXPECT_EQ(be16(&m[at]), 0xC00C) << "TXT owner points at the SRV owner";
  EXPECT_EQ(be16(&m[at + 2]), 16);
  EXPECT_EQ(at + 12 + 82 + 1, m.size());
  // other types build nothing
  EXPECT_EQ(ldns_build_sd(out.data(), out.size(), udp, q.data(), n.wire, n.len, 16), 0u);
}

}  // namespace
