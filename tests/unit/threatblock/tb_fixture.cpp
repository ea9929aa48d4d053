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

// Every message is kept: the tests count them.
extern "C" void tb_log_limited(const char *func, int line, const char *fmt, ...) {
  (void)func;
  (void)line;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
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

unsigned long FakeGp::started, FakeGp::ended;
const tb_gp_ops kFakeGp = {FakeGp::start, FakeGp::done};

static void put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

static std::vector<uint8_t> transport(const PktSpec &p, uint8_t proto) {
  std::vector<uint8_t> l4;
  if (proto == 6) {
    l4.assign(20, 0);
    l4[12] = 5 << 4;
    l4[13] = p.syn ? 0x02 : 0x10;
  } else if (proto == 17) {
    l4.assign(8, 0);
  } else {
    return l4;
  }
  put16(l4, 0, p.sport);
  put16(l4, 2, p.dport);
  l4.resize(l4.size() + std::max(p.payload, 0), 'd');
  return l4;
}

std::vector<uint8_t> packet_bytes(const PktSpec &p) {
  std::vector<uint8_t> b;
  if (p.family == 0) {
    b.assign(20, 0);
    b[0] = 0x45;
    b[8] = 64;
    b[9] = p.proto;
    uint32_t s, d;
    memcpy(&s, p.src.data(), 4);
    memcpy(&d, p.dst.data(), 4);
    for (int i = 0; i < 4; i++) {
      b[12 + i] = uint8_t(s >> (24 - 8 * i));
      b[16 + i] = uint8_t(d >> (24 - 8 * i));
    }
    auto l4 = transport(p, p.proto);
    b.insert(b.end(), l4.begin(), l4.end());
    put16(b, 2, uint16_t(b.size()));
    return b;
  }
  std::vector<uint8_t> chain = p.v6_chain.empty() ? std::vector<uint8_t>{p.proto} : p.v6_chain;
  b.assign(40, 0);
  b[0] = 0x60;
  b[6] = chain[0];
  b[7] = 64;
  memcpy(&b[8], p.src.data(), 16);
  memcpy(&b[24], p.dst.data(), 16);
  for (size_t i = 0; i < chain.size(); i++) {
    uint8_t h = chain[i], next = i + 1 < chain.size() ? chain[i + 1] : 59;
    if (h == 0 || h == 43 || h == 44 || h == 51 || h == 60) {
      std::vector<uint8_t> ext(h == 51 ? 12 : 8, 0);  // AH: length 1 = 12 bytes
      ext[0] = next;
      ext[1] = h == 51 ? 1 : 0;
      b.insert(b.end(), ext.begin(), ext.end());
      continue;
    }
    auto l4 = transport(p, h);
    b.insert(b.end(), l4.begin(), l4.end());
    break;
  }
  put16(b, 4, uint16_t(b.size() - 40));
  return b;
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
  _block_rule_init(&s.rules, rule_pool.data(), nullptr);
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

int TbTest::check(const PktSpec &p) {
  auto bytes = packet_bytes(p);
  tb_linear lin{bytes.data(), unsigned(bytes.size()), unsigned(bytes.size())};
  tb_pkt_src src{&lin, lin.len, uint16_t(p.family ? TB_ETH_P_IPV6 : TB_ETH_P_IP),
                 p.no_eth ? nullptr : p.eth.data()};
  // as the module does: the transport header read only when a bucket may match
  tb_pkt k{};
  if (tb_pkt_read_head(&k, &src) != TB_PKT_READ) return 0;
  BlockRule *r = nullptr;
  int verdict = tb_packet_decide(&s.rules, &k, &r);
  if (verdict) tb_packet_hit(&s.log, r, &k, tick, now);
  return verdict;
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
