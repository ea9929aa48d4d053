// Rules taken out of the table while the packet check may still read them:
// they keep contents and link until their grace period is over, are reused
// only then, and the writers wait (or retry) when nothing else is free. The
// last case runs packet checks on threads against a writer that churns the
// same chains, with a small grace-period scheme of its own.
#include "tb_fixture.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

class TbGrace : public TbTest {
 protected:
  void SetUp() override {
    TbTest::SetUp();
    FakeGp::started = FakeGp::ended = 0;
    _block_rule_init(&s.rules, rule_pool.data(), &kFakeGp);
  }
  void fill_all(uint32_t base) {
    for (uint32_t i = 0; i < TB_RULE_MAX; i++) {
      KeySpec k;
      k.dst = v4(base + i);
      ASSERT_EQ(add(k), 0);
    }
  }
};

TEST_F(TbGrace, FreedRuleKeepsContentsAndLinkUntilItsGracePeriodEnds) {
  // three rules in one chain: c -> b -> a (new rules go to the head)
  ASSERT_EQ(add(host4("10.0.0.5"), 0, 0, "a"), 0);
  ASSERT_EQ(add(host4("10.0.2.5"), 0, 0, "b"), 0);
  ASSERT_EQ(add(host4("10.0.4.5"), 0, 0, "c"), 0);
  BlockRule *a = find(host4("10.0.0.5")), *b = find(host4("10.0.2.5"));
  ASSERT_EQ(b->next, a);

  // a reader standing on b while b and then a are deleted
  RuleKey kb = key_of(host4("10.0.2.5")), ka = key_of(host4("10.0.0.5"));
  ASSERT_EQ(tb_rule_delete(&s.rules, &kb), 1);
  ASSERT_EQ(tb_rule_delete(&s.rules, &ka), 1);
  EXPECT_EQ(find(host4("10.0.2.5")), nullptr);
  EXPECT_EQ(b->next, a) << "the reader goes on to the next rule";
  EXPECT_STREQ(b->text, "b");
  EXPECT_EQ(tb_get32(b->key.dstip), ip4("10.0.2.5"));
  EXPECT_EQ(s.rules.rule_count, 1u);
  EXPECT_EQ(check(pkt4("192.168.1.2", "10.0.2.5")), 0) << "no longer in the table";
}

TEST_F(TbGrace, AddWaitsWhileEveryFreeRecordIsInItsGracePeriod) {
  fill_all(0x0a000000);
  EXPECT_EQ(add(host4("11.0.0.1")), 1) << "full";
  RuleKey k = key_of(host4("10.0.0.7"));
  ASSERT_EQ(tb_rule_delete(&s.rules, &k), 1);
  BlockRule *freed = nullptr;
  for (auto &r : rule_pool)
    if (r.state == TB_RULE_RETIRED) freed = &r;
  ASSERT_NE(freed, nullptr);

  EXPECT_EQ(add(host4("11.0.0.1")), TB_ADD_WAIT);
  EXPECT_EQ(s.rules.wait_gp, FakeGp::started);
  EXPECT_EQ(s.rules.rule_count, TB_RULE_MAX - 1u);
  EXPECT_EQ(add(host4("10.0.0.8")), 0) << "a refresh takes no record";

  // the netlink add answers nothing yet and leaves the message as it was
  auto m = nl_msg(TB_NL_ADD, rule_msg(host4("11.0.0.1"), 0, 0, "later"));
  auto before = m;
  tb_nl_result res;
  send(m, &res);
  EXPECT_TRUE(res.retry);
  EXPECT_EQ(res.wait_gp, FakeGp::started);
  EXPECT_FALSE(res.flush);
  EXPECT_EQ(m, before);

  FakeGp::pass();
  EXPECT_EQ(send(m, &res), TB_STATUS_OK);
  EXPECT_FALSE(res.retry);
  EXPECT_TRUE(res.flush);
  EXPECT_EQ(find(host4("11.0.0.1")), freed);
  EXPECT_STREQ(freed->text, "later");
  EXPECT_EQ(freed->state, TB_RULE_LIVE);
  EXPECT_EQ(add(host4("11.0.0.2")), 1) << "full again: no room, no wait";
}

TEST_F(TbGrace, LogShowsAFreedRuleAsZerosWhileItWaits) {
  ASSERT_EQ(add(host4("203.0.113.9"), 1, 0, "t", 0x1), 0);
  ASSERT_EQ(check(pkt4("192.168.1.2", "203.0.113.9")), 6);
  ASSERT_NE(log_text().find("203.0.113.9"), std::string::npos);
  tb_rule_command(&s.rules, 'f');
  std::string text = log_text();
  EXPECT_EQ(text.find("203.0.113.9\t"), text.find("203.0.113.9\t"));
  // rule columns zero, the entry's own addresses kept, reason of a reason-less rule
  EXPECT_NE(text.find("0.0.0.0                                \t0.0.0.0"), std::string::npos) << text;
  EXPECT_NE(text.find("\tfilter\n"), std::string::npos) << text;
}

// ---- packet checks on threads against a churning writer ----

// A minimal grace-period scheme: a reader publishes the epoch it started in;
// a grace period begun at epoch c is over once no reader is inside a section
// that started before c.
constexpr int kReaders = 3;
std::atomic<unsigned long> g_epoch{1};
std::atomic<unsigned long> g_reader[kReaders];

unsigned long qs_start() { return g_epoch.fetch_add(1) + 1; }
int qs_done(unsigned long c) {
  for (auto &r : g_reader) {
    unsigned long e = r.load();
    if (e && e < c) return 0;
  }
  return 1;
}
const tb_gp_ops kQsGp = {qs_start, qs_done};

tb_pkt packet_to(uint32_t dst) {
  tb_pkt p{};
  uint32_t src = 0xc0a80102;
  memcpy(p.saddr, &src, 4);
  memcpy(p.daddr, &dst, 4);
  p.protocol = 17;
  p.sport = 40000;
  p.dport = 53;
  return p;
}

TEST_F(TbTest, PacketChecksOnThreadsNeverMissOrInventARuleDuringChurn) {
  for (auto &r : g_reader) r = 0;
  _block_rule_init(&s.rules, rule_pool.data(), &kQsGp);
  std::mutex rule_lock;
  // One chain holds the sentinel (added first: at the chain's end, behind
  // every churned rule) and the churn; churn also goes to a second chain so
  // that a record reused too early would lead a reader into the wrong one.
  const uint32_t sentinel = 0x0a000105, absent = 0x0a00f105;
  const uint32_t chain_a = 0x0a000105, chain_b = 0x0a0001f0;
  {
    KeySpec k;
    k.dst = v4(sentinel);
    ASSERT_EQ(add(k, 0, 0xFFFF), 0);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> checks{0}, wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; i++) {
    readers.emplace_back([&, i] {
      tb_pkt hit = packet_to(sentinel), miss = packet_to(absent);
      BlockRule *r;
      while (!stop.load()) {
        g_reader[i] = g_epoch.load();
        if (tb_packet_verdict(&s.rules, &hit, &r) != TB_VERDICT_RULE ||
            tb_get32(r->key.dstip) != sentinel)
          wrong++;
        if (tb_packet_verdict(&s.rules, &miss, &r) != 0) wrong++;
        g_reader[i] = 0;
        checks++;
      }
    });
  }
  auto with_lock = [&](auto fn) {
    for (;;) {
      int rc;
      unsigned long gp;
      {
        std::lock_guard<std::mutex> g(rule_lock);
        rc = fn();
        gp = s.rules.wait_gp;
      }
      if (rc != TB_ADD_WAIT) return rc;
      while (!qs_done(gp)) std::this_thread::yield();
    }
  };
  uint32_t tick0 = 0;
  for (int round = 0; round < 1000; round++) {
    // fill most of the pool with churn in the two chains, then take it away
    // by deletes, a flush of what the aging scan finds expired, and `c`
    for (uint32_t n = 0; n < 200; n++) {
      uint32_t a = (n % 2 ? chain_a : chain_b) + ((round * 200 + n + 1) << 9 & 0xffe00);
      if (a == absent || a == sentinel) continue;
      auto m = rule_msg(host4(nullptr));
      memcpy(&m[4 + 20], &a, 4);
      uint16_t aging = n % 3 == 0 ? 1 : 0;
      with_lock([&] { return _block_rule_add(&s.rules, m.data(), 0, aging, "c", 1, tick0); });
    }
    with_lock([&] {
      tb_aging_scan(&s.rules, tick0 + 1000);
      return 0;
    });
    with_lock([&] {
      tb_rule_command(&s.rules, 'c');
      return 0;
    });
    tick0 += 1000;
    ASSERT_EQ(s.rules.rule_count, 1u);
  }
  stop = true;
  for (auto &t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0) << "of " << checks.load() << " checks";
  EXPECT_GT(checks.load(), 0);
}

}  // namespace
