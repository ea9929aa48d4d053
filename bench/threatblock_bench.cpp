// Packet check of threatblock in user space: 2048 IPv4 rules spread over the
// 512 buckets, then one packet that matches a rule (blocked; its log entry
// de-duplicated after the first) and one that matches none.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstring>
#include <random>
#include <vector>

#include "block_core.h"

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
  Table t;
  tb_pkt p = packet(0xc0a80102u, t.hosts[1000], kEth);
  for (auto _ : state) benchmark::DoNotOptimize(tb_packet_check(&t.s, &p, 2, 1766200000));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketCheckMatching);

void BM_PacketCheckNotMatching(benchmark::State &state) {
  Table t;
  tb_pkt p = packet(0xc0a80102u, 0xcb007105u, kEth);
  for (auto _ : state) benchmark::DoNotOptimize(tb_packet_check(&t.s, &p, 2, 1766200000));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketCheckNotMatching);

}  // namespace

BENCHMARK_MAIN();
