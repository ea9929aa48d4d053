// Rule table: keys, buckets, add and refresh, pool limits, aging, commands.
#include "tb_fixture.h"

#include <cstring>

namespace {

TEST_F(TbTest, KeysDifferingOnlyInReservedBytesAreDistinctRules) {
  auto a = rule_msg(host4("203.0.113.5"));
  auto b = a;
  // The message has 4 bytes in front of the 44-byte key, so key byte n is at 4 + n.
  b[4 + 1] = 1;   // reserved byte after family
  auto c = a;
  c[4 + 43] = 1;  // last reserved byte
  for (auto *m : {&a, &b, &c})
    ASSERT_EQ(_block_rule_add(&s.rules, m->data(), 0, 0, nullptr, 0, tick), 0);
  EXPECT_EQ(s.rules.rule_count, 3u);

  RuleKey ka, kb;
  // Keys are compared over all their bytes, reserved ones included, so a key built by hand must
  // have its reserved bytes zeroed or it will not find the rule it is meant for.
  memcpy(&ka, &a[4], 44);
  memcpy(&kb, &b[4], 44);
  EXPECT_FALSE(tb_key_equal(&ka, &kb));
  memcpy(&kb, &a[4], 44);
  EXPECT_TRUE(tb_key_equal(&ka, &kb));
}

TEST_F(TbTest, BucketComesFromDestinationElseSource) {
  struct Case {
    KeySpec key;
    int bucket;
  } cases[] = {
      {host4("10.0.1.7"), 0x107},                  // last octet + low bit of third
      {host4("10.0.2.7"), 0x007},
      {host4(nullptr, "192.168.3.200"), 0x1c8},    // only source present
      {host4("10.0.0.9", "192.168.3.200"), 9},     // destination wins
      {KeySpec{1, Ip{}, v6("2001:db8::1:0203"), 0, 0, 0}, 0x003},
      {KeySpec{1, v6("2001:db8::1ff"), v6("::5"), 0, 0, 0}, 0x1ff},  // dst has zero first 4 bytes
      {KeySpec{}, -1},
  };
  for (const auto &c : cases) {
    RuleKey k = key_of(c.key);
    EXPECT_EQ(tb_key_bucket(&k), c.bucket);
  }
}

TEST_F(TbTest, AddThenRefreshChangesOnlyAging) {
  tick = 500;
  ASSERT_EQ(add(host4("198.51.100.1"), 4, 0, "first", 0x1), 0);
  // The pointer is held across the refreshes below, which change the record in place. A refresh
  // that replaced the record would leave r on stale data and fail the checks.
  const BlockRule *r = find(host4("198.51.100.1"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->aging_type, TB_AGING_DEFAULT);
  EXPECT_EQ(r->lifetime, 96000u);
  EXPECT_EQ(r->security, 1);  // reason 4

  // An aging value of 0 means the default of 960 seconds and 0xFFFF means permanent, with no
  // lifetime. Other values are seconds at 100 ticks each, so 30 becomes 3000.
  struct Step {
    uint16_t aging;
    uint8_t type;
    uint32_t lifetime;
  } steps[] = {{0xFFFF, TB_AGING_PERMANENT, 0}, {30, TB_AGING_CUSTOM, 3000}, {0, TB_AGING_DEFAULT, 96000}};
  for (const auto &st : steps) {
    tick += 77;
    // Reason, text and category differ from the first add, and the tick has moved on, yet the
    // checks below expect the first values and the old last_hit of 500.
    ASSERT_EQ(add(host4("198.51.100.1"), 0, st.aging, "second", 0x2000), 0);
    EXPECT_EQ(r->aging_type, st.type);
    EXPECT_EQ(r->lifetime, st.lifetime);
    EXPECT_EQ(r->reason, 4);
    EXPECT_EQ(r->cat, 0x1u);
    EXPECT_STREQ(r->text, "first");
    EXPECT_EQ(r->last_hit, 500u);
    EXPECT_EQ(s.rules.rule_count, 1u);
  }
}

TEST_F(TbTest, SecurityFlagFromCategoryOrReason) {
  // Either input is enough to set the flag. Reasons 1 and 9 set it while 0 and 10 do not, and
  // category bits below 0x1000 or at 0x10000 leave it clear.
  struct Case {
    uint8_t reason;
    uint32_t cat;
    int security;
  } cases[] = {{0, 0, 0}, {0, 0x1000, 1}, {0, 0x2000, 1}, {1, 0, 1}, {9, 0, 1},
               {10, 0, 0}, {0, 0x10000, 0}, {0, 0x0fff, 0}};
  uint32_t host = 1;
  for (const auto &c : cases) {
    KeySpec k;
    k.dst = v4(host++);
    ASSERT_EQ(add(k, c.reason, 0, "", c.cat), 0);
    // host was already advanced when the key was made, so host - 1 is the address just added. Each
    // address is small and has a bucket to itself, which makes the head of the bucket the right
    // rule.
    EXPECT_EQ(s.rules.bucket[(host - 1) & 0x1ff]->security, c.security)
        << "reason " << int(c.reason) << " cat " << c.cat;
  }
}

TEST_F(TbTest, TextIsBoundedAndTerminated) {
  std::string long_text(400, 'x');
  auto m = rule_msg(host4("10.9.9.9"));
  // The text field keeps 255 characters and a terminator, so the rest of the 400 is cut off. The
  // second add passes a length of 3 within a longer string: the length counts, not a terminator in
  // the source.
  ASSERT_EQ(_block_rule_add(&s.rules, m.data(), 0, 0, long_text.data(), long_text.size(), tick), 0);
  EXPECT_EQ(strlen(s.rules.bucket[0x109]->text), 255u);
  ASSERT_EQ(_block_rule_add(&s.rules, rule_msg(host4("10.9.9.10")).data(), 0, 0, "abcdef", 3, tick), 0);
  EXPECT_STREQ(s.rules.bucket[0x10a]->text, "abc");
}

TEST_F(TbTest, BothAddressesAbsentRefused) {
  EXPECT_EQ(add(KeySpec{}), -1);
  EXPECT_TRUE(klog_has("add rule error: both of source and dest ip are zero..."));
  // IPv6 addresses whose first four bytes are zero count as absent.
  KeySpec k{1, v6("::1"), v6("0:0:1::2"), 0, 0, 0};
  EXPECT_EQ(add(k), -1);
  EXPECT_EQ(s.rules.rule_count, 0u);
}

TEST_F(TbTest, FullPoolRefusesEvenARefresh) {
  for (uint32_t i = 1; i <= TB_RULE_MAX; i++) {
    KeySpec k;
    k.dst = v4(0x0a000000 + i);
    ASSERT_EQ(add(k), 0);
  }
  EXPECT_EQ(s.rules.rule_count, 2048u);
  g_klog.clear();
  KeySpec existing;
  existing.dst = v4(0x0a000001);
  // With no free record the add returns 1, as opposed to -1 for a key without addresses. The key
  // is already in the table, yet the refresh is refused and its aging stays as it was.
  EXPECT_EQ(add(existing, 0, 0xFFFF), 1);
  EXPECT_TRUE(klog_has("add rule error: no room for new rule..."));
  EXPECT_EQ(find(existing)->aging_type, TB_AGING_DEFAULT);  // unchanged

  // After one delete the pool takes a new rule again.
  RuleKey key = key_of(existing);
  // The delete returns the number of rules it freed.
  EXPECT_EQ(tb_rule_delete(&s.rules, &key), 1);
  KeySpec fresh;
  fresh.dst = v4(0x0b000001);
  EXPECT_EQ(add(fresh), 0);
}

TEST_F(TbTest, DeleteFreesEqualKeysAndZeroesRecordsBeforeReuse) {
  ASSERT_EQ(add(host4("10.1.1.1"), 3, 0, "gone", 0x1000), 0);
  ASSERT_EQ(add(host4("10.1.1.1", "10.2.2.2")), 0);  // same bucket, other key
  // Two rules share bucket 0x101, so the record is picked by its reason rather than taken from the
  // head.
  BlockRule *victim = nullptr;
  for (auto *r = s.rules.bucket[0x101]; r; r = r->next)
    if (r->reason == 3) victim = r;
  ASSERT_NE(victim, nullptr);
  RuleKey key = key_of(host4("10.1.1.1"));
  EXPECT_EQ(tb_rule_delete(&s.rules, &key), 1);
  EXPECT_EQ(s.rules.rule_count, 1u);
  EXPECT_EQ(find(host4("10.1.1.1")), nullptr);
  // The state check reads the record after the delete. That works because records belong to the
  // table's pool, and a retired one keeps its place until it is handed out again.
  EXPECT_EQ(victim->state, TB_RULE_RETIRED);
  EXPECT_EQ(tb_rule_delete(&s.rules, &key), 0);
  // Given back at the tail: every never-used record goes first, and the
  // freed one comes back zeroed before it is filled.
  uint32_t a = 0x0c000000;
  // Two records have been handed out so far, one of them given back, so 2046 have never been used.
  // The loop takes exactly those, and the next add has only the retired record left to take.
  for (uint32_t i = 0; i < TB_RULE_MAX - 2; i++) {
    KeySpec k;
    k.dst = v4(++a);
    ASSERT_EQ(add(k), 0);
  }
  EXPECT_EQ(victim->state, TB_RULE_RETIRED);
  KeySpec last;
  last.dst = v4(++a);
  ASSERT_EQ(add(last), 0);
  EXPECT_EQ(find(last), victim);
  EXPECT_EQ(victim->reason, 0);
  EXPECT_STREQ(victim->text, "");
}

// Adds n default-lifetime rules for hosts base+1.. created at tick t0.
void fill(tb_rules *rules, uint32_t n, uint32_t t0, uint32_t base = 0x0a000000) {
  // ASSERT macros return from the function they stand in, so this helper must return void, and a
  // failure here ends the helper but not the test that called it.
  for (uint32_t i = 1; i <= n; i++) {
    auto m = rule_msg(host4(nullptr, nullptr));
    uint32_t a = base + i;
    // Offset 20 in the key is the destination address, after 4 bytes for the family and reserved
    // space and 16 for the source. The source stays zero, so the destination alone picks the
    // bucket.
    memcpy(&m[4 + 20], &a, 4);
    ASSERT_EQ(_block_rule_add(rules, m.data(), 0, 0, nullptr, 0, t0), 0);
  }
  ASSERT_EQ(rules->rule_count >= n, true);
}

TEST_F(TbTest, DefaultRulesAgeOnlyWhenTableNearlyFull) {
  // 95 % of 2048 is 1945.6, so 1945 rules are just below the limit and 1946 just above it.
  fill(&s.rules, 1945, 0);
  tb_aging_scan(&s.rules, 200000);  // long past 96000 ticks
  EXPECT_EQ(s.rules.rule_count, 1945u) << "below 95 % default rules never expire";

  // A separate base address keeps this rule from matching one of the earlier keys, which would be
  // a refresh and leave the count at 1945.
  fill(&s.rules, 1, 0, 0x0b000000);  // 1946 rules: at least 95 % of 2048
  // The fill level is not tested again after each removal; otherwise the scan would stop after one
  // rule, back at 1945.
  tb_aging_scan(&s.rules, 200000);
  EXPECT_EQ(s.rules.rule_count, 0u) << "all expired default rules freed at once";
}

TEST_F(TbTest, CustomRulesExpireAtAnyFill) {
  tick = 100;
  ASSERT_EQ(add(host4("10.0.0.1"), 0, 5), 0);  // 500 ticks
  ASSERT_EQ(add(host4("10.0.0.2"), 0, 0xFFFF), 0);
  ASSERT_EQ(add(host4("10.0.0.3")), 0);
  // The rule was added at tick 100 and lives 500 ticks. At 600 nothing is left, but a rule goes
  // only when the remainder is negative, so it is freed at 601. The permanent and default rules
  // stay.
  tb_aging_scan(&s.rules, 600);  // 100 + 500 - 600 = 0: not negative
  EXPECT_EQ(s.rules.rule_count, 3u);
  tb_aging_scan(&s.rules, 601);
  EXPECT_EQ(s.rules.rule_count, 2u);
  EXPECT_EQ(find(host4("10.0.0.1")), nullptr);
}

// The remaining time is a 32-bit difference read as signed. 0xFFFFFF00 + 300 wraps to 0x2c, which
// leaves 12 ticks at 0x20 and -4 at 0x30. Comparing the raw tick values would go wrong around the
// wrap.
TEST_F(TbTest, ExpiryUsesWrappingTickArithmetic) {
  tick = 0xFFFFFF00u;
  ASSERT_EQ(add(host4("10.0.0.1"), 0, 3), 0);  // 300 ticks, across the wrap
  tb_aging_scan(&s.rules, 0x00000020u);        // expires at 0x2c: still alive
  EXPECT_EQ(s.rules.rule_count, 1u);
  tb_aging_scan(&s.rules, 0x00000030u);
  EXPECT_EQ(s.rules.rule_count, 0u);
}

TEST_F(TbTest, FullTableEvictsOneSmallestWeightPerScan) {
  // 1946 fresh default rules (weight 100 * 96000 + last_hit) and two
  // permanent ones (weight = last_hit); the permanent with the older hit goes first.
  fill(&s.rules, 1944, 1000);
  tick = 50;
  ASSERT_EQ(add(host4("172.16.0.1"), 0, 0xFFFF), 0);
  tick = 40;
  ASSERT_EQ(add(host4("172.16.0.2"), 0, 0xFFFF), 0);
  ASSERT_EQ(s.rules.rule_count, 1946u);

  // At tick 2000 the default rules still have 1000 + 96000 - 2000 = 95000 ticks to live, so
  // nothing expires. Only then does the table, still at 1946, give up one rule, and a permanent
  // one is not exempt.
  tb_aging_scan(&s.rules, 2000);
  EXPECT_EQ(s.rules.rule_count, 1945u);
  EXPECT_EQ(find(host4("172.16.0.2")), nullptr) << "smallest weight evicted";
  EXPECT_NE(find(host4("172.16.0.1")), nullptr);

  tb_aging_scan(&s.rules, 2100);  // below 95 % now: nothing evicted
  EXPECT_EQ(s.rules.rule_count, 1945u);
}

TEST_F(TbTest, EvictionTieGoesToFirstRuleInScanOrder) {
  fill(&s.rules, 1944, 1000);
  tick = 40;
  ASSERT_EQ(add(host4("172.16.0.9"), 0, 0xFFFF), 0);  // bucket 9
  // Both permanent rules weigh 40. This one is added last but scanned first, so the result shows
  // that a later rule needs a strictly smaller weight to replace the candidate.
  ASSERT_EQ(add(host4("172.16.0.3"), 0, 0xFFFF), 0);  // bucket 3: scanned first
  tb_aging_scan(&s.rules, 2000);
  EXPECT_EQ(find(host4("172.16.0.3")), nullptr);
  EXPECT_NE(find(host4("172.16.0.9")), nullptr);
}

// The rules that are permanent, at indexes 1, 3 and 6, survive every command except 'f', which
// empties the table. The others each remove one kind of rule, and an unknown letter removes
// nothing but is still accepted as a write.
TEST_F(TbTest, ControlCommandsFreeTheirRules) {
  struct R {
    const char *dst;
    uint16_t aging;
    uint32_t cat;
  } rules[] = {
      {"10.0.0.1", 0, 0},            // plain
      {"10.0.0.2", 0xFFFF, 0},       // permanent plain
      {"10.0.0.3", 0, 0x1000},       // malware
      {"10.0.0.4", 0xFFFF, 0x2000},  // permanent phishing
      {"10.0.0.5", 30, 0x20000},     // by p
      {"10.0.0.6", 0, 0x10000},      // by d
      {"10.0.0.7", 0xFFFF, 0x10000}, // permanent by d
  };
  struct Case {
    char cmd;
    std::vector<int> left;  // indexes of rules that stay
  } cases[] = {
      {'f', {}},
      {'c', {1, 2, 3, 4, 5, 6}},
      {'m', {0, 1, 3, 4, 5, 6}},
      {'p', {0, 1, 2, 3, 5, 6}},
      {'d', {0, 1, 2, 3, 4, 6}},
      {'x', {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const auto &c : cases) {
    tb_rules_flush(&s.rules);
    for (const auto &r : rules) ASSERT_EQ(add(host4(r.dst), 0, r.aging, "", r.cat), 0);
    // Clearing the messages for every case means that the check after the loop sees only what the
    // last command, 'x', printed.
    g_klog.clear();
    char cmd[2] = {c.cmd, '\n'};
    EXPECT_EQ(tb_proc_write(&s, TB_PROC_RULE, cmd, 2), 2);
    std::vector<int> left;
    // Rule i has the address 10.0.0.(i + 1) and is alone in bucket i + 1, so a non-empty bucket
    // means that the rule is still there.
    for (int i = 0; i < 7; i++)
      if (s.rules.bucket[i + 1]) left.push_back(i);
    EXPECT_EQ(left, c.left) << "command " << c.cmd;
    EXPECT_EQ(s.rules.rule_count, c.left.size());
  }
  EXPECT_TRUE(klog_has("bad cmd x."));
}

TEST_F(TbTest, SecuritySwitchCommandsAndWriteLengths) {
  // Case matters: 's' sets the disable flag and 'S' clears it again.
  char s_on[2] = {'s', '\n'}, s_off[2] = {'S', '\n'};
  EXPECT_EQ(tb_proc_write(&s, TB_PROC_RULE, s_on, 2), 2);
  EXPECT_EQ(s.rules.g_security_disable, 1);
  EXPECT_TRUE(klog_has("g_security_disable=1\n"));
  EXPECT_EQ(tb_proc_write(&s, TB_PROC_RULE, s_off, 2), 2);
  EXPECT_EQ(s.rules.g_security_disable, 0);
  EXPECT_TRUE(klog_has("g_security_disable=0\n"));

  ASSERT_EQ(add(host4("10.0.0.1")), 0);
  char f[2] = {'f', '\n'};
  // A write must be exactly two bytes, the command and its line end. The length has to be refused
  // before the buffer is read, since f holds 2 bytes while the last count claims 4096.
  for (unsigned long count : {0ul, 1ul, 3ul, 4096ul}) {
    for (auto file : {TB_PROC_RULE, TB_PROC_LOG, TB_PROC_INSIGHT}) {
      g_klog.clear();
      EXPECT_EQ(tb_proc_write(&s, file, f, count), -EPERM);
      EXPECT_TRUE(klog_has("count = " + std::to_string(count) + "."));
    }
  }
  EXPECT_EQ(s.rules.rule_count, 1u) << "a refused write changes nothing";
}

TEST_F(TbTest, RuleFileText) {
  // This rule goes to bucket 0x109, as 113 is odd, and the IPv6 one to bucket 2; the IPv6 row
  // comes first although it was added second. After the aging type each row gives the lifetime in
  // seconds, then the category in hexadecimal.
  ASSERT_EQ(add(host4("203.0.113.9", "192.168.1.20"), 3, 0, "bad", 0x1000), 0);
  KeySpec k6{1, v6("2001:db8::1"), v6("2001:db8:0:0:0:0:0:2"), 1000, 443, 6};
  ASSERT_EQ(add(k6, 0, 60, "", 0x1), 0);
  const std::string expected =
      "rule.srcip\t\t\t\trule.dstip\t\t\t\trule.srcport\trule.dstport\trule.protocol\taging_type\tcat\treason\tsecurity\n"
      "2001:0db8:0000:0000:0000:0000:0000:0001\t2001:0db8:0000:0000:0000:0000:0000:0002\t1000 \t\t443  \t\t6 \t\t3 \t60\t1\t0 \t0 \n"
      "192.168.1.20                           \t203.0.113.9                            \t0    \t\t0    \t\t0 \t\t1 \t960\t1000\t3 \t1 \n";
  EXPECT_EQ(rule_text(), expected);
}

}  // namespace

// The per-bucket signature lets a packet skip a bucket; it must never hide a
// rule that is there, also after rules left the bucket in every way.
TEST_F(TbTest, BucketSignatureFollowsTheRulesInTheBucket) {
  // All third bytes are even, so the three addresses share bucket 5, but each sets its own bit in
  // the signature. That makes it visible when a single rule's bit goes away.
  const char *hosts[] = {"10.0.0.5", "10.0.2.5", "10.0.4.5"};  // one bucket, three bits
  for (auto h : hosts) ASSERT_EQ(add(host4(h), 0, 1), 0);
  unsigned b = ip4("10.0.0.5") & TB_BUCKET_MASK;
  unsigned long all = s.rules.sig[b];
  EXPECT_EQ(__builtin_popcountl(all), 3);
  RuleKey k = key_of(host4("10.0.2.5"));
  ASSERT_EQ(tb_rule_delete(&s.rules, &k), 1);
  // Only the deleted rule's bit may go. Clearing the whole signature would make packets skip the
  // bucket and miss the two rules still in it, which the next checks would show.
  EXPECT_EQ(__builtin_popcountl(s.rules.sig[b]), 2);
  EXPECT_EQ(check(pkt4("192.168.1.2", "10.0.4.5")), 5);
  EXPECT_EQ(check(pkt4("10.0.0.5", "192.168.1.2")), 5) << "found through the source pass";
  EXPECT_EQ(check(pkt4("192.168.1.2", "10.0.2.5")), 0);
  // An aging value of 1 gives 100 ticks, so 101 is the first tick past the lifetime. Removal by
  // aging has to update the signature just as the delete did.
  tb_aging_scan(&s.rules, tick + 101);  // custom lifetime of 1 s: both expire
  EXPECT_EQ(s.rules.sig[b], 0ul);
  // With no destination, the source picks the bucket and the signature bit. A packet sent to that
  // address must still find the rule, so the lookup by destination cannot assume that the bucket
  // holds only destination rules.
  ASSERT_EQ(add(host4(nullptr, "10.0.6.5")), 0);  // keyed on its source
  EXPECT_EQ(check(pkt4("192.168.1.2", "10.0.6.5")), 5) << "reverse test, destination pass";
  tb_rule_command(&s.rules, 'f');
  EXPECT_EQ(s.rules.sig[b], 0ul);
}
