// Test fixture of the threatblock logic: a state with its pools, builders for
// rule messages, netlink messages and packets, and the captured kernel log.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "block_core.h"
#include "tb_linear_packet.h"

// Kernel log lines written by the logic since the last clear.
extern std::vector<std::string> g_klog;
bool klog_has(const std::string &text);

using Ip = std::array<uint8_t, 16>;
Ip v4(uint32_t a);  // native-order number in bytes 0..3
Ip v6(const char *text);  // "2001:db8::1" style, via inet_pton
uint32_t ip4(const char *dotted);  // "10.0.0.1" -> native number

struct KeySpec {
  uint8_t family = 0;
  Ip src{}, dst{};
  uint16_t sport = 0, dport = 0;
  uint8_t proto = 0;
};

// A 308-byte rule message.
std::vector<uint8_t> rule_msg(const KeySpec &k, uint8_t reason = 0, uint16_t aging = 0,
                              const std::string &text = "", uint32_t cat = 0);
// A netlink message: 16-byte header (length = 16 + payload) and payload.
std::vector<uint8_t> nl_msg(uint16_t type, const std::vector<uint8_t> &payload,
                            uint16_t flags = TB_NLM_F_ACK);

struct PktSpec {
  uint8_t family = 0;
  Ip src{}, dst{};
  uint16_t sport = 0, dport = 0;
  uint8_t proto = 6;
  bool syn = false;
  int payload = 10;
  std::array<uint8_t, 14> eth{{0x02, 0, 0, 0, 0, 0x01, 0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01, 0x08, 0x00}};
  bool no_eth = false;
  // IPv6: the headers after the fixed one, extension headers (0, 43, 44, 51,
  // 60) then the transport protocol; empty: just `proto`
  std::vector<uint8_t> v6_chain;
};

// The packet's bytes from the network header on, as a router receives it.
std::vector<uint8_t> packet_bytes(const PktSpec &p);

class TbTest : public ::testing::Test {
 protected:
  TbTest();
  void SetUp() override { g_klog.clear(); }

  tb_state s{};
  std::vector<BlockRule> rule_pool;
  std::vector<uint8_t> log_mem;
  uint32_t tick = 1000;
  uint32_t now = 1766200000;  // 2025-12-20 03:06:40 UTC

  int add(const KeySpec &k, uint8_t reason = 0, uint16_t aging = 0,
          const std::string &text = "", uint32_t cat = 0);
  // Sends one netlink message; returns the status (-1: no answer).
  int send(std::vector<uint8_t> &msg, tb_nl_result *res = nullptr);
  // Reads the packet's headers with the module's readers and checks it, on
  // the module's path (tb_pkt_read_head, tb_packet_decide, tb_packet_hit).
  int check(const PktSpec &p);
  std::string rule_text();
  std::string log_text();
  std::string insight_text();
  size_t count_list(const tb_log_list &l);
  BlockRule *find(const KeySpec &k);  // the stored rule with this key, or null
};

// Grace periods under the test's control: a cookie is done once `ended`
// reaches it.
struct FakeGp {
  static unsigned long started, ended;
  static unsigned long start() { return ++started; }
  static int done(unsigned long c) { return c <= ended; }
  static void pass() { ended = started; }
};
extern const tb_gp_ops kFakeGp;

RuleKey key_of(const KeySpec &k);
KeySpec host4(const char *dst, const char *src = nullptr);
PktSpec pkt4(const char *src, const char *dst, uint16_t sport = 1234, uint16_t dport = 443,
             uint8_t proto = 6);
