/*
 * Gives the threat-block tests their building blocks: address and packet helpers, raw rule and
 * netlink messages, and the TbTest methods that drive the rule and log tables. Compact specs are
 * turned into the structures the module takes, so one KeySpec serves to build a message, add a
 * rule and find it again. The module's log calls land in g_klog, where klog_has searches them, and
 * its listings are collected as strings.
 */
#include "tb_fixture.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstring>

std::vector<std::string> g_klog;

extern "C" void tb_log(const char *func, int line, const char *fmt, ...) {
  (void)func;
  (void)line;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 1023 characters is cut off here, so klog_has cannot find it.
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  g_klog.emplace_back(buf);
}

bool klog_has(const std::string &text) {
  for (const auto &l : g_klog)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Copies the value in the machine's own byte order and leaves the other 12 bytes zero. ip4 returns
// host order, so v4(ip4(...)) holds a host-order address, while v6 keeps network order.
Ip v4(uint32_t a) {
  Ip ip{};
  memcpy(ip.data(), &a, 4);
  return ip;
}

Ip v6(const char *text) {
  Ip ip{};
  EXPECT_EQ(inet_pton(AF_INET6, text, ip.data()), 1) << text;
  return ip;
}

uint32_t ip4(const char *dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return ntohl(a.s_addr);
}

KeySpec host4(const char *dst, const char *src) {
  KeySpec k;
  if (dst) k.dst = v4(ip4(dst));
  if (src) k.src = v4(ip4(src));
  return k;
}

PktSpec pkt4(const char *src, const char *dst, uint16_t sport, uint16_t dport, uint8_t proto) {
  PktSpec p;
  p.src = v4(ip4(src));
  p.dst = v4(ip4(dst));
  p.sport = sport;
  p.dport = dport;
  p.proto = proto;
  return p;
}

RuleKey key_of(const KeySpec &k) {
  RuleKey key{};
  key.family = k.family;
  memcpy(key.srcip, k.src.data(), 16);
  memcpy(key.dstip, k.dst.data(), 16);
  key.srcport = k.sport;
  key.dstport = k.dport;
  key.protocol = k.proto;
  return key;
}

BlockRule *TbTest::find(const KeySpec &k) {
  RuleKey key = key_of(k);
  int b = tb_key_bucket(&key);
  if (b < 0) return nullptr;
  for (auto *r = s.rules.bucket[b]; r; r = r->next)
    if (tb_key_equal(&r->key, &key)) return r;
  return nullptr;
}

std::vector<uint8_t> rule_msg(const KeySpec &k, uint8_t reason, uint16_t aging,
                              const std::string &text, uint32_t cat) {
  // Layout: reason at 0, aging at 2, key at 4, text at 48, cat at 304. The text field ends where
  // cat begins (48 + 256 = 304), hence the cut; a text of 256 bytes has no terminator.
  std::vector<uint8_t> m(TB_RULE_MSG_LEN, 0);
  m[0] = reason;
  memcpy(&m[2], &aging, 2);
  RuleKey key = key_of(k);
  memcpy(&m[4], &key, sizeof(key));
  memcpy(&m[48], text.data(), std::min<size_t>(text.size(), 256));
  memcpy(&m[304], &cat, 4);
  return m;
}

std::vector<uint8_t> nl_msg(uint16_t type, const std::vector<uint8_t> &payload, uint16_t flags) {
  std::vector<uint8_t> m(16 + payload.size());
  // The length includes the 16-byte header: a payload of 10 bytes gives 26.
  uint32_t len = m.size(), seq = 7, port = 4242;
  memcpy(&m[0], &len, 4);
  memcpy(&m[4], &type, 2);
  memcpy(&m[6], &flags, 2);
  memcpy(&m[8], &seq, 4);
  memcpy(&m[12], &port, 4);
  std::copy(payload.begin(), payload.end(), m.begin() + 16);
  return m;
}

TbTest::TbTest() : rule_pool(TB_RULE_MAX), log_mem(tb_log_mem_size()) {
  _block_rule_init(&s.rules, rule_pool.data());
  _block_log_init(&s.log, log_mem.data());
}

int TbTest::add(const KeySpec &k, uint8_t reason, uint16_t aging, const std::string &text,
                uint32_t cat) {
  auto m = rule_msg(k, reason, aging, text, cat);
  // Calls the rule table directly, without netlink, and passes the text at full length even where
  // the message holds only 256 bytes of it.
  return _block_rule_add(&s.rules, m.data(), cat, aging, text.c_str(), text.size(), tick);
}

int TbTest::send(std::vector<uint8_t> &msg, tb_nl_result *res) {
  tb_nl_result r;
  block_rule_recv_msg(&s, msg.data(), msg.size(), tick, &r);
  if (res) *res = r;
  // -1 stands for no answer at all, which keeps that case apart from an answer with status 0.
  return r.answer ? (int)r.status : -1;
}

static int chain_has(const void *ctx, uint8_t proto) {
  auto *chain = static_cast<const std::vector<uint8_t> *>(ctx);
  for (auto p : *chain)
    if (p == proto) return 1;
  return 0;
}

int TbTest::check(const PktSpec &p) {
  tb_pkt k{};
  k.family = p.family;
  // For IPv6 the protocol stays 0, and has_header finds it by searching v6_chain instead. ctx
  // points into p, so it is valid only for this call.
  k.protocol = p.family ? 0 : p.proto;
  memcpy(k.saddr, p.src.data(), 16);
  memcpy(k.daddr, p.dst.data(), 16);
  k.sport = p.sport;
  k.dport = p.dport;
  k.syn = p.syn;
  k.payload_len = p.payload;
  k.eth = p.no_eth ? nullptr : p.eth.data();
  k.has_header = chain_has;
  k.ctx = &p.v6_chain;
  return tb_packet_check(&s, &k, tick, now);
}

static void to_string(void *ctx, const char *text, size_t len) {
  static_cast<std::string *>(ctx)->append(text, len);
}

std::string TbTest::rule_text() {
  std::string t;
  tb_out out{to_string, &t};
  tb_rule_show(&s.rules, &out);
  return t;
}

std::string TbTest::log_text() {
  std::string t;
  tb_out out{to_string, &t};
  tb_log_show(&s.log, &out);
  return t;
}

std::string TbTest::insight_text() {
  std::string t;
  tb_out out{to_string, &t};
  tb_insight_show(&s.log, &out);
  return t;
}

size_t TbTest::count_list(const tb_log_list &l) {
  size_t n = 0;
  // Follows the links themselves, so a broken chain shows up as a wrong count.
  for (auto *e = l.head; e; e = e->next) n++;
  return n;
}
