// Netlink message handling: framing checks, every type and status, replies
// written over the payload, and the paged log dumps.
#include "tb_fixture.h"

#include <cstring>

namespace {

// Copies four bytes with memcpy because a byte vector gives no alignment guarantee. Offsets count
// from the netlink header, so 0 is its length field and 16 the first payload word.
uint32_t get32(const std::vector<uint8_t> &m, size_t off) {
  uint32_t v;
  memcpy(&v, &m[off], 4);
  return v;
}

std::string payload_text(const std::vector<uint8_t> &m) {
  return std::string(reinterpret_cast<const char *>(&m[16]));
}

// Runs a message that sits in a larger buffer and reports whether any byte
// past the received ones was touched.
struct Guarded {
  std::vector<uint8_t> buf;
  size_t received;
  // The 64 guard bytes count towards buf.size(), so the length given to the handler has to be
  // received; passing buf.size() would offer the guard as payload.
  explicit Guarded(const std::vector<uint8_t> &msg) : buf(msg), received(msg.size()) {
    buf.resize(received + 64, 0xEE);
  }
  bool tail_intact() const {
    for (size_t i = received; i < buf.size(); i++)
      if (buf[i] != 0xEE) return false;
    return true;
  }
};

TEST_F(TbTest, FramingChecks) {
  std::vector<uint8_t> tiny(15, 0);
  EXPECT_EQ(send(tiny), -1);
  EXPECT_TRUE(klog_has("Length of skb invalid: 15"));

  // The message really holds 16 + 308 = 324 bytes. A claimed length below 16 is echoed as 16 and
  // one above 324 as 324, so the echo covers at least the header and at most what was received.
  struct Case {
    uint32_t header_len;
    uint32_t echoed_len;
  } cases[] = {{0, 16}, {15, 16}, {16 + 309, 16 + 308}, {0xFFFFFFFF, 16 + 308}};
  for (const auto &c : cases) {
    auto m = nl_msg(TB_NL_ADD, rule_msg(host4("10.0.0.1")));
    memcpy(&m[0], &c.header_len, 4);
    g_klog.clear();
    tb_nl_result res;
    EXPECT_EQ(send(m, &res), 501);
    EXPECT_TRUE(res.ack);
    // The length is logged as a signed number, so 0xFFFFFFFF appears as -1.
    EXPECT_TRUE(klog_has("Length of nlhdr invalid: " + std::to_string(int(c.header_len))));
    EXPECT_EQ(get32(m, 0), c.echoed_len) << "echo stays within the received bytes";
  }
  EXPECT_EQ(s.rules.rule_count, 0u);

  // 107 is one past the highest type that SimpleTypes uses, 106. These types get 501 with a log
  // line, unlike types 0 and 100, which answer 504 with a text.
  for (uint16_t type : {4, 99, 107, 200, 0xFFFF}) {
    auto m = nl_msg(type, {});
    g_klog.clear();
    EXPECT_EQ(send(m), 501) << type;
    EXPECT_TRUE(klog_has("Invalid nlmsg type: " + std::to_string(type)));
  }
}

TEST_F(TbTest, AckOnlyWhenAsked) {
  auto m = nl_msg(TB_NL_NOP, {}, 0);
  tb_nl_result res;
  EXPECT_EQ(send(m, &res), 0);
  EXPECT_FALSE(res.ack);
  auto bad = nl_msg(TB_NL_ADD, rule_msg(KeySpec{}), 0x0001);
  EXPECT_EQ(send(bad, &res), 502);
  EXPECT_FALSE(res.ack);
}

TEST_F(TbTest, SimpleTypes) {
  // The text is cut to the payload it overwrites, with its NUL inside: 5 bytes hold "Unkn" plus
  // NUL, 32 bytes hold all 15 characters plus NUL, and 0 bytes get nothing. A null reply means the
  // payload isn't compared.
  struct Case {
    uint16_t type;
    size_t payload;
    int status;
    const char *reply;
  } cases[] = {
      {0, 32, 504, "Unknown type..."}, {100, 32, 504, "Unknown type..."},
      {100, 5, 504, "Unkn"},           {0, 0, 504, ""},
      {1, 0, 0, nullptr},              {101, 3, 0, nullptr},
      {105, 0, 0, nullptr},            {106, 0, 0, nullptr},
  };
  for (const auto &c : cases) {
    Guarded g(nl_msg(c.type, std::vector<uint8_t>(c.payload, 'z')));
    tb_nl_result res;
    block_rule_recv_msg(&s, g.buf.data(), g.received, tick, &res);
    EXPECT_EQ(int(res.status), c.status) << c.type;
    EXPECT_TRUE(g.tail_intact()) << c.type << "/" << c.payload;
    if (c.reply && c.payload) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(&g.buf[16])), c.reply);
    }
  }
}

TEST_F(TbTest, AddOverNetlink) {
  KeySpec k = host4("203.0.113.5", "192.168.1.2");
  // Aging 0xFFFF becomes the permanent aging type, and category 0x2000 alone makes the rule a
  // security rule, as the reason byte is 0.
  auto m = nl_msg(TB_NL_ADD, rule_msg(k, 0, 0xFFFF, "label", 0x2000));
  tb_nl_result res;
  EXPECT_EQ(send(m, &res), 0);
  EXPECT_TRUE(klog_has("[_block_rule_set]["));
  EXPECT_TRUE(res.flush);
  EXPECT_EQ(res.flush_src, ip4("192.168.1.2"));
  EXPECT_EQ(res.flush_dst, ip4("203.0.113.5"));
  BlockRule *r = find(k);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->text, "label");
  EXPECT_EQ(r->cat, 0x2000u);
  EXPECT_EQ(r->aging_type, TB_AGING_PERMANENT);
  EXPECT_EQ(r->security, 1);

  // A label without its NUL is cut at 255 characters.
  auto full = rule_msg(host4("203.0.113.7"));
  memset(&full[48], 'q', 256);
  auto m2 = nl_msg(TB_NL_ADD, full);
  EXPECT_EQ(send(m2), 0);
  EXPECT_EQ(strlen(find(host4("203.0.113.7"))->text), 255u);

  auto none = nl_msg(TB_NL_ADD, rule_msg(KeySpec{}));
  EXPECT_EQ(send(none, &res), 502);
  EXPECT_FALSE(res.flush);
  EXPECT_EQ(payload_text(none), "both of source and dest ip are zero...");

  // One byte short of 308 is refused like an empty payload, so a cut message stores no rule from
  // its leading fields; 47 and 48 lie on both sides of the text's start at offset 48.
  for (size_t len : {0ul, 47ul, 48ul, 307ul}) {
    auto msg = rule_msg(host4("198.51.100.9"));
    msg.resize(len);
    Guarded g(nl_msg(TB_NL_ADD, msg));
    block_rule_recv_msg(&s, g.buf.data(), g.received, tick, &res);
    EXPECT_EQ(res.status, 501u) << len;
    EXPECT_TRUE(g.tail_intact());
  }
  EXPECT_EQ(find(host4("198.51.100.9")), nullptr);
}

TEST_F(TbTest, PoolExhaustedAnswers506EvenForRefresh) {
  for (uint32_t i = 1; i <= TB_RULE_MAX; i++) {
    KeySpec k;
    k.dst = v4(0x0a000000 + i);
    auto m = nl_msg(TB_NL_ADD, rule_msg(k), 0);
    ASSERT_EQ(send(m), 0);
  }
  // This key is already stored, so the add would need no new slot, yet the full pool answers 506
  // first. The rule's aging stays at the default instead of turning permanent.
  KeySpec again;
  again.dst = v4(0x0a000001);
  auto m = nl_msg(TB_NL_ADD, rule_msg(again, 0, 0xFFFF));
  tb_nl_result res;
  EXPECT_EQ(send(m, &res), 506);
  EXPECT_FALSE(res.flush);
  EXPECT_EQ(payload_text(m), "add rule error: no room for new rule...");
  EXPECT_EQ(find(again)->aging_type, TB_AGING_DEFAULT);
}

TEST_F(TbTest, DeleteOverNetlink) {
  KeySpec k = host4("203.0.113.5");
  ASSERT_EQ(add(k), 0);
  ASSERT_EQ(add(host4("203.0.113.5", "192.168.1.2")), 0);
  // The stored rule has none of these reason, aging, text and category values, so a delete goes by
  // the key alone. The rule with the same destination plus a source survives: a zero source is no
  // wildcard here.
  auto del = nl_msg(TB_NL_DEL, rule_msg(k, 9, 77, "ignored", 0x1000));
  EXPECT_EQ(send(del), 0);
  EXPECT_EQ(find(k), nullptr);
  EXPECT_EQ(s.rules.rule_count, 1u);

  auto again = nl_msg(TB_NL_DEL, rule_msg(k));
  EXPECT_EQ(send(again), 503);
  EXPECT_EQ(payload_text(again), "No matching rules...");
  EXPECT_TRUE(klog_has("No matching rules..."));

  auto none = nl_msg(TB_NL_DEL, rule_msg(KeySpec{}));
  EXPECT_EQ(send(none), 502);
  EXPECT_EQ(payload_text(none), "both of source and dest ip are zero...");
}

class TbDump : public TbTest {
 protected:
  // Logs n entries: entry i (1-based, oldest first) from client MAC ...:i,
  // each a minute apart on one day, except that the first `earlier` go to
  // the day before.
  void log_entries(int n, int earlier = 0) {
    ASSERT_EQ(add(host4("203.0.113.5"), 0, 0, "dumped", 0x1), 0);
    for (int i = 1; i <= n; i++) {
      // Entries lie 61 s apart, counted from 23:00 the day before or 01:00 on the day. Entry 1 of
      // an earlier group gets 23:01:01; such times stay before midnight while earlier is at most
      // 59, since 59 * 61 = 3599.
      now = (i <= earlier ? 1766188800 - 3600 : 1766188800 + 3600) + 61 * i;
      PktSpec p = pkt4("192.168.1.2", "203.0.113.5");
      p.eth[11] = i;
      ASSERT_EQ(check(p), 5);
    }
  }
  // A record holds the time at byte 0, the reason at 4, the MAC at 8 to 13 and the text from 14;
  // the last MAC byte is the entry number set by log_entries.
  static int mac_of(const std::vector<uint8_t> &m, int rec) {
    return m[16 + rec * TB_DUMP_RECORD + 8 + 5];
  }
};

TEST_F(TbDump, PagesThroughOneSnapshot) {
  log_entries(7);
  std::vector<int> seen;
  int statuses[3];
  for (int turn = 0; turn < 3; turn++) {
    auto m = nl_msg(TB_NL_LOG_DUMP, std::vector<uint8_t>(3 * TB_DUMP_RECORD, 0xAB));
    statuses[turn] = send(m);
    // Seven entries at three per message come as 3, 3 and 1. Status 507 says more follow, 555
    // marks the last chunk.
    int records = statuses[turn] == 507 ? 3 : 1;
    for (int r = 0; r < records; r++) seen.push_back(mac_of(m, r));
    if (turn == 0) {
      EXPECT_EQ(get32(m, 16), now);          // newest first
      EXPECT_EQ(get32(m, 16 + 4), 1u);       // filter
      EXPECT_EQ(std::string(reinterpret_cast<char *>(&m[16 + 14])), "dumped");
      EXPECT_EQ(m[16 + 14 + 257], 0);
      // An entry logged while paging does not show up in this snapshot.
      PktSpec p = pkt4("192.168.1.2", "203.0.113.5");
      p.eth[11] = 99;
      ASSERT_EQ(check(p), 5);
    }
    if (turn == 2) {
      EXPECT_EQ(m[16 + TB_DUMP_RECORD], 0xAB) << "request bytes after the last record stay";
      EXPECT_EQ(m.back(), 0xAB);
    }
  }
  EXPECT_EQ(statuses[0], 507);
  EXPECT_EQ(statuses[1], 507);
  EXPECT_EQ(statuses[2], 555);
  EXPECT_EQ(seen, (std::vector<int>{7, 6, 5, 4, 3, 2, 1}));

  auto next = nl_msg(TB_NL_LOG_DUMP, std::vector<uint8_t>(10 * TB_DUMP_RECORD));
  EXPECT_EQ(send(next), 555);
  EXPECT_EQ(mac_of(next, 0), 99) << "a new snapshot after the last chunk";
  EXPECT_EQ(mac_of(next, 7), 1);
}

TEST_F(TbDump, HistoryDumpAndShortAreas) {
  log_entries(5, 2);  // two entries yesterday, three today
  auto hist = nl_msg(TB_NL_LOG_DUMP_HISTORY, std::vector<uint8_t>(5 * TB_DUMP_RECORD));
  EXPECT_EQ(send(hist), 555);
  EXPECT_EQ(mac_of(hist, 0), 2);
  EXPECT_EQ(mac_of(hist, 1), 1);
  // The request area was zero-filled, so a 0 here means no third record was written.
  EXPECT_EQ(mac_of(hist, 2), 0);

  // An area shorter than one record gets nothing and the offset stays.
  for (size_t len : {0ul, 3ul, 271ul}) {
    Guarded g(nl_msg(TB_NL_LOG_DUMP, std::vector<uint8_t>(len, 0x11)));
    tb_nl_result res;
    block_rule_recv_msg(&s, g.buf.data(), g.received, tick, &res);
    EXPECT_EQ(res.status, 507u);
    EXPECT_TRUE(g.tail_intact());
    for (size_t i = 16; i < g.received; i++) EXPECT_EQ(g.buf[i], 0x11);
  }
  // Had the short requests moved the offset, this dump would start further on than entry 5.
  auto all = nl_msg(TB_NL_LOG_DUMP, std::vector<uint8_t>(5 * TB_DUMP_RECORD));
  EXPECT_EQ(send(all), 555);
  EXPECT_EQ(mac_of(all, 0), 5);
  EXPECT_EQ(mac_of(all, 4), 1);
}

TEST_F(TbDump, EmptyLogAndCounter) {
  for (uint16_t type : {TB_NL_LOG_DUMP, TB_NL_LOG_DUMP_HISTORY}) {
    auto m = nl_msg(type, std::vector<uint8_t>(8, 0xCD));
    EXPECT_EQ(send(m), 555);
    EXPECT_EQ(get32(m, 16), 0u);
    EXPECT_EQ(m[20], 0xCD);
    // With an empty log a short area still ends the dump with 555, whereas it gets 507 while
    // entries wait; the zero count is written only if four bytes fit.
    for (size_t len : {0ul, 2ul, 3ul}) {
      Guarded g(nl_msg(type, std::vector<uint8_t>(len, 0xCD)));
      tb_nl_result res;
      block_rule_recv_msg(&s, g.buf.data(), g.received, tick, &res);
      EXPECT_EQ(res.status, 555u);
      EXPECT_TRUE(g.tail_intact()) << "no u32 written into " << len << " bytes";
    }
  }

  ASSERT_EQ(add(host4("203.0.113.5"), 0, 0, "", 0x1000), 0);
  for (int i = 1; i <= 3; i++) {
    PktSpec p = pkt4("192.168.1.2", "203.0.113.5");
    p.eth[11] = i;
    ASSERT_EQ(check(p), 6);
  }
  auto counter = nl_msg(TB_NL_LOG_COUNTER, std::vector<uint8_t>(4));
  EXPECT_EQ(send(counter), 555);
  EXPECT_EQ(get32(counter, 16), 3u);
  for (size_t len : {0ul, 3ul}) {
    Guarded g(nl_msg(TB_NL_LOG_COUNTER, std::vector<uint8_t>(len)));
    tb_nl_result res;
    block_rule_recv_msg(&s, g.buf.data(), g.received, tick, &res);
    EXPECT_EQ(res.status, 501u);
    EXPECT_TRUE(g.tail_intact());
  }
  auto clear = nl_msg(TB_NL_LOG_CLEAR, {});
  EXPECT_EQ(send(clear), 0);
  EXPECT_EQ(count_list(s.log.today), 0u);
  // Filled with 0xFF so that the zero read back must have been written by the reply.
  auto zero = nl_msg(TB_NL_LOG_COUNTER, std::vector<uint8_t>(4, 0xFF));
  EXPECT_EQ(send(zero), 555);
  EXPECT_EQ(get32(zero, 16), 0u);
}

}  // namespace
