// Packet check of threatblock in user space: 2048 IPv4 rules spread over the
// 512 buckets, then one packet that matches a rule (blocked; its log entry
// de-duplicated after the first) and one that matches none, from its fields;
// then the non-matching one from its bytes, as the module reads it (ports
// left unread where no rule can match) and read whole.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstring>
#include <random>
#include <vector>

#include "block_core.h"
#include "tb_linear_packet.h"

extern "C" void tb_log(const char *, int, const char *, ...) {}
extern "C" void tb_log_limited(const char *, int, const char *, ...) {}

namespace {

struct Table {
  std::vector<BlockRule> pool = std::vector<BlockRule>(TB_RULE_MAX);
  std::vector<uint8_t> log_mem = std::vector<uint8_t>(tb_log_mem_size());
  tb_state s{};
  std::vector<uint32_t> hosts;

  Table() {
    _block_rule_init(&s.rules, pool.data(), nullptr);
    _block_log_init(&s.log, log_mem.data());
    std::mt19937 rng(7);
    while (hosts.size() < TB_RULE_MAX) {
      uint32_t a = 0x0a000000u | (rng() & 0x00ffffffu);
      uint8_t msg[TB_RULE_MSG_HEAD_LEN] = {};
      memcpy(msg + TB_MSG_KEY_OFF + 20, &a, 4);
      if (_block_rule_add(&s.rules, msg, 0x1, 0xFFFF, "bench", 5, 1) == 0 &&
          s.rules.rule_count > hosts.size())
        hosts.push_back(a);
    }
  }
};

// Addresses are copied in the same byte order as the rule keys in Table, so equal numbers compare
// equal. The packet only borrows eth, which must stay alive.
tb_pkt packet(uint32_t src, uint32_t dst, const uint8_t *eth) {
  tb_pkt p{};
  p.family = 0;
  p.protocol = 17;
  memcpy(p.saddr, &src, 4);
  memcpy(p.daddr, &dst, 4);
  p.sport = 40000;
  p.dport = 53;
  p.eth = eth;
  return p;
}

const uint8_t kEth[14] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 8, 0};

void BM_PacketCheckMatching(benchmark::State &state) {
  // Built before the loop, so filling the rules is not timed.
  Table t;
  tb_pkt p = packet(0xc0a80102u, t.hosts[1000], kEth);
  for (auto _ : state) benchmark::DoNotOptimize(tb_packet_check(&t.s, &p, 2, 1766200000));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketCheckMatching);

void BM_PacketCheckNotMatching(benchmark::State &state) {
  Table t;
  // The destination lies outside the 10.x range the rules are drawn from, so no rule can match it.
  tb_pkt p = packet(0xc0a80102u, 0xcb007105u, kEth);
  for (auto _ : state) benchmark::DoNotOptimize(tb_packet_check(&t.s, &p, 2, 1766200000));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketCheckNotMatching);

// A UDP packet from 192.168.1.2:40000 to 203.0.113.5:53, network header on.
const uint8_t kUdpBytes[28] = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 192, 168, 1, 2,
                               203, 0, 113, 5, 0x9c, 0x40, 0, 53, 0, 8, 0, 0};

void BM_PacketFromBytesNotMatching(benchmark::State &state) {
  Table t;
  tb_linear lin{kUdpBytes, sizeof(kUdpBytes), sizeof(kUdpBytes)};
  tb_pkt_src src{&lin, lin.len, TB_ETH_P_IP, kEth};
  for (auto _ : state) {
    tb_pkt p;
    BlockRule *r;
    int v = 0;
    if (tb_pkt_read_head(&p, &src) == TB_PKT_READ) v = tb_packet_decide(&t.s.rules, &p, &r);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketFromBytesNotMatching);

void BM_PacketFromBytesReadWholeNotMatching(benchmark::State &state) {
  Table t;
  tb_linear lin{kUdpBytes, sizeof(kUdpBytes), sizeof(kUdpBytes)};
  tb_pkt_src src{&lin, lin.len, TB_ETH_P_IP, kEth};
  for (auto _ : state) {
    tb_pkt p;
    BlockRule *r;
    int v = 0;
    if (tb_pkt_read(&p, &src) == TB_PKT_READ) v = tb_packet_verdict(&t.s.rules, &p, &r);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketFromBytesReadWholeNotMatching);

}  // namespace

BENCHMARK_MAIN();
