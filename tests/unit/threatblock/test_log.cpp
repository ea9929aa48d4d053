// Block log: de-duplication, day roll-over, pool limit, clears and the two
// /proc reports.
#include "tb_fixture.h"

#include <cstring>

namespace {

// The value is 20442 whole days of 86400 seconds, so adding or subtracting a few seconds puts a
// hit on a chosen side of the day change.
const uint32_t kMidnight = 1766188800;  // 2025-12-20 00:00:00 UTC

// Byte 11 of an Ethernet header is the last byte of the source address, so mac_last picks the
// client while the IP source stays 192.168.1.2. Tests can therefore tell apart "same client" and
// "other client" without touching the rule that matches.
PktSpec hit_from(uint8_t mac_last, const char *dst = "203.0.113.5") {
  PktSpec p = pkt4("192.168.1.2", dst);
  p.eth[11] = mac_last;
  return p;
}

// The window runs from the time of the stored entry, not from the last hit. The hit at +60 is
// dropped and does not renew the window, so one second later, at 61, the same client gets a second
// entry. The last step comes 30 s after that entry and is dropped again, leaving three.
TEST_F(TbTest, DeduplicatesSameRuleAndClientWithinAMinute) {
  ASSERT_EQ(add(host4("203.0.113.5")), 0);
  struct Step {
    uint32_t after;  // seconds after the previous hit
    uint8_t mac;
    size_t entries;
  } steps[] = {
      {0, 1, 1},
      {60, 1, 1},   // 60 s after the first entry: duplicate
      {1, 1, 2},    // 61 s after the first entry: new entry
      {0, 2, 3},    // other client at once: new entry
      {30, 1, 3},
  };
  for (const auto &st : steps) {
    now += st.after;
    EXPECT_EQ(check(hit_from(st.mac)), 5) << "the log never changes the verdict";
    EXPECT_EQ(count_list(s.log.today), st.entries) << "at +" << st.after;
  }
}

TEST_F(TbTest, FirstHitAfterMidnightMovesTodayToHistory) {
  ASSERT_EQ(add(host4("203.0.113.5")), 0);
  ASSERT_EQ(add(host4("203.0.113.6")), 0);
  now = kMidnight - 100;
  ASSERT_EQ(check(hit_from(1)), 5);
  now = kMidnight - 10;
  ASSERT_EQ(check(hit_from(1, "203.0.113.6")), 5);
  // New entries go in at the head, so the tail is the earlier hit. The pointers are kept to show
  // below that roll-over moves these same records and keeps their order.
  const BlockLogEntry *older = s.log.today.tail, *newer = s.log.today.head;

  // This is 00:00:05 on 21 December, while the stored hits are from the 19th. A gap longer than
  // one day must still move them to history rather than drop them.
  now = kMidnight + 86400 + 5;  // two days on, different rule
  ASSERT_EQ(check(hit_from(2)), 5);
  EXPECT_EQ(count_list(s.log.today), 1u);
  ASSERT_EQ(count_list(s.log.history), 2u);
  EXPECT_EQ(s.log.history.head, newer);
  EXPECT_EQ(s.log.history.tail, older);

  std::string text = log_text();
  // Two line ends mean the header and one row: the log report prints today's list and leaves
  // history out.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(text.find("2025-12-21  0:00:05"), std::string::npos) << text;
}

TEST_F(TbTest, LogTimeOfEveryWidthAndYear) {
  // "%d-%2d-%-2d %2d:%02d:%02d" in UTC: one-digit months padded on the left,
  // one-digit days on the right, hours on the left.
  ASSERT_EQ(add(host4("203.0.113.5")), 0);
  struct Case {
    uint32_t at;
    const char *text;
  } cases[] = {
      {0, "1970- 1-1   0:00:00"},
      {951782400, "2000- 2-29  0:00:00"},    // leap day of a year divisible by 400
      {1801440000, "2027- 2-1   0:00:00"},
      {1802164149, "2027- 2-9   9:09:09"},
      {1823163010, "2027-10-10 10:10:10"},
      {1830297599, "2027-12-31 23:59:59"},
      {1835438400, "2028- 2-29 12:00:00"},
      {2147483647, "2038- 1-19  3:14:07"},   // the last second of signed 32-bit time
      {2147483648u, "2038- 1-19  3:14:08"},
      {4107542399u, "2100- 2-28 23:59:59"},  // 2100 has no 29 February
      {4107542400u, "2100- 3-1   0:00:00"},
      {4294967295u, "2106- 2-7   6:28:15"},  // the last second a u32 holds
  };
  for (const auto &c : cases) {
    // Each case needs an empty log. Some times are one second apart, such as 2147483647 and
    // 2147483648, and the second hit would otherwise be dropped as a duplicate of the first.
    tb_log_clear_all(&s.log);
    now = c.at;
    ASSERT_EQ(check(hit_from(1)), 5);
    std::string text = log_text();
    // The tabs on both sides pin the whole field, so wrong padding fails as well as a wrong date.
    // The rule has no reason and no category, which gives "other".
    EXPECT_NE(text.find("\t" + std::string(c.text) + "\tother\n"), std::string::npos) << c.at << "\n" << text;
  }
}

TEST_F(TbTest, FullLogStillBlocksButStopsLoggingAndCounting) {
  ASSERT_EQ(add(host4("203.0.113.5"), 0, 0, "mal", 0x1000), 0);
  // Spreading i over two address bytes gives every hit its own client, from 00-00 up to 07-FF for
  // i = 2047. Without that, hits would be merged as duplicates and the pool would never fill.
  for (int i = 0; i < TB_LOG_MAX; i++) {
    PktSpec p = hit_from(i & 0xff);
    p.eth[10] = i >> 8;
    ASSERT_EQ(check(p), 6);
  }
  EXPECT_EQ(s.log.security_count, 2048u);
  g_klog.clear();
  PktSpec p = hit_from(0);
  // 0x77 lies above 0x07, the highest value the loop wrote here, so this client is new and the hit
  // really asks for a free entry instead of ending as a duplicate.
  p.eth[10] = 0x77;
  EXPECT_EQ(check(p), 6);
  EXPECT_TRUE(klog_has("no room for new log..."));
  EXPECT_EQ(s.log.security_count, 2048u);
}

// De-duplication tells clients apart by their link-layer address, so a hit without that header
// gets no entry. The verdict must still be the blocking one.
TEST_F(TbTest, HitWithoutLinkLayerHeaderIsBlockedUnlogged) {
  ASSERT_EQ(add(host4("203.0.113.5")), 0);
  PktSpec p = hit_from(1);
  p.no_eth = true;
  EXPECT_EQ(check(p), 5);
  EXPECT_TRUE(klog_has("the rule or eth or skb is NULL..."));
  EXPECT_EQ(count_list(s.log.today), 0u);
}

TEST_F(TbTest, ClearsOfTheLog) {
  ASSERT_EQ(add(host4("203.0.113.5"), 1), 0);  // reason 1: security
  now = kMidnight - 5;
  ASSERT_EQ(check(hit_from(1)), 6);
  now = kMidnight + 5;
  // This hit falls on the next day, so it pushes the first one to history: one entry in each list,
  // while security_count covers both.
  ASSERT_EQ(check(hit_from(2)), 6);
  ASSERT_EQ(s.log.security_count, 2u);
  EXPECT_TRUE(klog_has("security log increase to 2..."));

  auto clear_history = nl_msg(TB_NL_LOG_CLEAR_HISTORY, {});
  EXPECT_EQ(send(clear_history), 0);
  // The counter drops to zero although today's list still holds a security entry, so it is not
  // simply the number of security entries in the lists.
  EXPECT_EQ(s.log.security_count, 0u);
  EXPECT_EQ(count_list(s.log.history), 0u);
  EXPECT_EQ(count_list(s.log.today), 1u) << "today's entries stay readable";

  char f[2] = {'f', '\n'}, g[2] = {'g', '\n'};
  // An unknown command still reports both bytes as written; the only trace is the message, and no
  // list changes.
  EXPECT_EQ(tb_proc_write(&s, TB_PROC_INSIGHT, g, 2), 2);
  EXPECT_TRUE(klog_has("bad cmd g."));
  EXPECT_EQ(count_list(s.log.today), 1u);
  for (auto file : {TB_PROC_LOG, TB_PROC_INSIGHT}) {
    now += 120;
    ASSERT_EQ(check(hit_from(3)), 6);
    EXPECT_EQ(tb_proc_write(&s, file, f, 2), 2);
    EXPECT_EQ(count_list(s.log.today), 0u);
    EXPECT_EQ(s.log.security_count, 0u);
    // The free list must be back to its full size, which shows that entries from both lists,
    // including those released by the history clear, were returned to the pool.
    EXPECT_EQ(count_list(s.log.free_list), size_t(TB_LOG_MAX));
  }
}

TEST_F(TbTest, LogFileText) {
  ASSERT_EQ(add(host4("203.0.113.5"), 2, 0, "", 0), 0);  // reason code 0, rule reason set
  ASSERT_EQ(add(host4("203.0.113.6"), 0, 0, "", 0x10000), 0);
  KeySpec k6{1, v6("2001:db8::1"), v6("2001:db8::2"), 0, 443, 6};
  ASSERT_EQ(add(k6, 0, 0, "", 0x2000), 0);
  now = kMidnight + 3 * 3600 + 4 * 60 + 5;
  ASSERT_EQ(check(hit_from(1)), 6);  // reason 2 makes it a security rule
  PktSpec data = pkt4("203.0.113.6", "192.168.1.2", 443, 40000);
  ASSERT_EQ(check(data), 5);
  PktSpec p6;
  p6.family = 1;
  p6.src = v6("2001:db8::1");
  p6.dst = v6("2001:db8::2");
  p6.sport = 5000;
  p6.dport = 443;
  p6.v6_chain = {6};
  ASSERT_EQ(check(p6), 6);

  const std::string v6row =
      "2001:0db8:0000:0000:0000:0000:0000:0001\t2001:0db8:0000:0000:0000:0000:0000:0002\t0    \t\t443  \t\t6 \t\t"
      "2001:0db8:0000:0000:0000:0000:0000:0001\t2001:0db8:0000:0000:0000:0000:0000:0002\t2025-12-20  3:04:05\tphishing\n";
  const std::string header =
      "rule.srcip\t\t\t\trule.dstip\t\t\t\trule.srcport\trule.dstport\trule.protocol\tsrcip\t\t\t\t\tdstip\t\t\t\t\ttime\t\t\treason\n";
  auto row4 = [](const char *rdst, const char *src, const char *dst, const char *reason) {
    char line[512];
    // The address columns are padded to 39 characters, the length of a fully written IPv6 address:
    // 8 groups of 4 digits and 7 colons.
    snprintf(line, sizeof(line), "%-39s\t%-39s\t%-5d\t\t%-5d\t\t%-2d\t\t%-39s\t%-39s\t%s\t%s\n", "0.0.0.0",
             rdst, 0, 0, 0, src, dst, "2025-12-20  3:04:05", reason);
    return std::string(line);
  };
  std::string expected = header + v6row +
                         row4("203.0.113.6", "203.0.113.6", "192.168.1.2", "safethings") +
                         row4("203.0.113.5", "192.168.1.2", "203.0.113.5", "safethings");
  // Rule 203.0.113.6 has reason 0: code 0 reads "other".
  expected.replace(expected.find("safethings"), 10, "other");
  EXPECT_EQ(log_text(), expected);

  // A rule freed since the hit reads as zeros.
  tb_rules_flush(&s.rules);
  // Log entries outlive their rules, so the report must notice that a rule is gone and print zero
  // columns instead of what the freed record still holds.
  std::string after = log_text();
  EXPECT_NE(after.find("0000:0000:0000:0000:0000:0000:0000:0000\t0000:0000:0000:0000:0000:0000:0000:0000\t0    "),
            std::string::npos)
      << after;
}

// The order of the tests matters when several bits are set: 0x21000 gives 0 although it contains
// 0x1000, and 0x3000 gives 2, so 0x1000 is preferred over 0x2000.
TEST_F(TbTest, ReasonCodes) {
  struct Case {
    uint32_t cat, code;
  } cases[] = {{0, 0},       {0x10000, 0}, {0x21000, 0}, {0x1000, 2}, {0x3000, 2},
               {0x2000, 3},  {0x1, 1},     {0x4000, 1}};
  for (const auto &c : cases) EXPECT_EQ(tb_log_reason(c.cat), c.code) << std::hex << c.cat;
}

TEST_F(TbTest, InsightGroupsByTextAndClient) {
  ASSERT_EQ(add(host4("203.0.113.1"), 0, 0, "adult", 0x1), 0);      // filter: counted
  ASSERT_EQ(add(host4("203.0.113.2"), 0, 0, "gambling", 0x4), 0);   // filter: counted
  ASSERT_EQ(add(host4("203.0.113.3"), 0, 0, "virus", 0x1000), 0);   // malware: never counted
  ASSERT_EQ(add(host4("203.0.113.4"), 0, 0, "phish", 0x2000), 0);   // phishing: counted
  ASSERT_EQ(add(host4("203.0.113.5"), 0, 0, "", 0x1), 0);           // empty text: skipped
  ASSERT_EQ(add(host4("203.0.113.6"), 0, 0, "adult", 0x8), 0);      // same text, other rule

  EXPECT_EQ(insight_text(), "") << "nothing printed for empty lists";

  now = kMidnight - 1000;  // yesterday: one group
  ASSERT_GT(check(hit_from(9, "203.0.113.2")), 0);
  now = kMidnight + 10;
  auto hit = [&](uint8_t mac, const char *dst) {
    // Stepping 61 seconds puts each hit outside the one-minute window, so repeated hits of one
    // client become separate entries that the report can count.
    now += 61;
    ASSERT_GT(check(hit_from(mac, dst)), 0);
  };
  hit(1, "203.0.113.2");
  hit(1, "203.0.113.1");
  hit(1, "203.0.113.1");
  hit(2, "203.0.113.1");
  hit(1, "203.0.113.6");  // same text and client as 203.0.113.1: same group
  hit(1, "203.0.113.3");
  hit(1, "203.0.113.3");
  hit(1, "203.0.113.4");
  hit(1, "203.0.113.5");
  // Walk from the head (newest): phish(1) adult/01(3) adult/02(1) gambling/01(1).
  EXPECT_EQ(insight_text(),
            "4\n"
            "0 adult 3 02-AA-BB-CC-DD-01\n"
            "1 phish 1 02-AA-BB-CC-DD-01\n"
            "2 adult 1 02-AA-BB-CC-DD-02\n"
            "3 gambling 1 02-AA-BB-CC-DD-01\n"
            "1\n"
            "0 gambling 1 02-AA-BB-CC-DD-09\n");

  char f[2] = {'f', '\n'};
  ASSERT_EQ(tb_proc_write(&s, TB_PROC_LOG, f, 2), 2);
  now = kMidnight - 50;
  ASSERT_GT(check(hit_from(9, "203.0.113.3")), 0);  // only a malware entry
  // A list with entries but no counted group prints a zero, unlike the empty lists above, which
  // print nothing. After the next roll-over both lists are in that state and two zeros appear.
  EXPECT_EQ(insight_text(), "0\n");
  now = kMidnight + 50;
  ASSERT_GT(check(hit_from(9, "203.0.113.3")), 0);  // rolls the malware entry to history
  EXPECT_EQ(insight_text(), "0\n0\n");
}

TEST_F(TbTest, InsightHoldsManyGroups) {
  ASSERT_EQ(add(host4("203.0.113.1"), 0, 0, "site", 0x1), 0);
  for (int i = 0; i < TB_LOG_MAX; i++) {  // one client each: 2048 groups
    PktSpec p = hit_from(i & 0xff, "203.0.113.1");
    p.eth[10] = i >> 8;
    ASSERT_EQ(check(p), 5);
  }
  std::string text = insight_text();
  EXPECT_EQ(text.substr(0, text.find('\n')), "2048");
  // Numbering starts at the newest entry, so the last index, 2047, belongs to the first client
  // added, the one with i = 0.
  EXPECT_NE(text.find("\n2047 site 1 02-AA-BB-CC-00-00\n"), std::string::npos);
}

}  // namespace
