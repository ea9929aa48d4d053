#include "names/name_cache.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Scripted query functions: what each one answers and every call made.
struct Script {
	int result = 0;
	std::string name;
};
Script nbns_script, mdns_script, extra_script;
std::vector<std::pair<char, int>> calls;  // (which, time-out)
std::string last_address;
NameCache *evict_during_query;

// Logs the call first, so unanswered tries count too. The optional eviction comes between question
// and reply, and a name the buffer refuses turns into 0, no answer.
int answer(char which, const Script &s, const char *addr, NameBuffer &name, int timeout_ms)
{
	calls.emplace_back(which, timeout_ms);
	last_address = addr;
	if (evict_during_query)
		name_cache_clear(*evict_during_query);
	if (s.result != 0 && !name.assign(s.name.data(), s.name.size()))
		return 0;
	return s.result;
}
int fake_nbns(const char *a, NameBuffer &n, int t) { return answer('n', nbns_script, a, n, t); }
int fake_mdns(const char *a, NameBuffer &n, int t) { return answer('m', mdns_script, a, n, t); }
int fake_extra(const char *a, NameBuffer &n, int t) { return answer('x', extra_script, a, n, t); }

time_t fixed_now = 5000;
time_t test_clock() { return fixed_now; }

std::string order()
{
	std::string s;
	for (auto &c : calls)
		s += c.first;
	return s;
}

class NameWorkerTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		nbns_script = mdns_script = extra_script = Script{};
		calls.clear();
		evict_during_query = nullptr;
		mdns = {QUERY_METHOD_MDNS, 500, fake_mdns, nullptr, nullptr, nullptr};
		nbns = {QUERY_METHOD_NBNS, 500, fake_nbns, nullptr, &mdns, nullptr};
		registry = {0, 0, nullptr, nullptr, &nbns, nullptr};
	}
	void TearDown() override { name_cache_clear(cache); }

	// One refresh-cycle look-up followed by the worker it started.
	int cycle(time_t now = 5000)
	{
		char hostname[NAME_TEXT_SIZE] = {};
		int r = name_cache_lookup(cache, htonl(0xc0a8002a), mac.data(), hostname, now,
					  [](const uint8_t *) { return true; });
		// r was taken before the worker runs, so a new name shows only in the next cycle's result.
		// calls is emptied only when a worker runs.
		if (name_cache_find(cache, mac.data())->state == NAME_QUERY_RUNNING) {
			fixed_now = now;
			calls.clear();
			name_worker_run(cache, lock, &registry, mac.data(), test_clock);
		}
		return r;
	}
	NameCacheNode *node() { return name_cache_find(cache, mac.data()); }

	QueryMethod registry{}, nbns{}, mdns{};
	NameCache cache{};
	pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
	std::array<uint8_t, 6> mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
};

TEST_F(NameWorkerTest, MethodRunTriesPrimaryAndSecondaryWith500Then1000)
{
	QueryMethod both{7, 500, fake_nbns, fake_mdns, nullptr, nullptr};
	NameBuffer name;
	EXPECT_EQ(query_method_run("192.168.0.9", name, &both), 0);
	EXPECT_EQ(calls, (std::vector<std::pair<char, int>>{{'n', 500}, {'m', 500}, {'n', 1000}, {'m', 1000}}));

	calls.clear();
	mdns_script = {4, "abcd"};
	EXPECT_EQ(query_method_run("192.168.0.9", name, &both), 4);
	EXPECT_EQ(order(), "nm") << "the first non-zero result ends the run";
	EXPECT_EQ(query_method_run("192.168.0.9", name, nullptr), 0);
}

TEST_F(NameWorkerTest, NameFoundByMdnsIsAskedByMdnsFirstNextTime)
{
	mdns_script = {7, "kitchen"};
	cycle();
	// NBNS uses up both its tries, at 500 and 1000 ms, before mDNS answers its first.
	EXPECT_EQ(order(), "nnm");
	EXPECT_EQ(last_address, "192.168.0.42");
	EXPECT_EQ(node()->state, NAME_STORED);
	EXPECT_STREQ(node()->name, "kitchen");
	EXPECT_EQ(node()->name_len, 7u);
	EXPECT_EQ(node()->method, &mdns);
	EXPECT_EQ(node()->updated, 5000);
	EXPECT_EQ(cache.workers, 0u);

	// After expiry the remembered method goes first and alone when it answers.
	EXPECT_EQ(cycle(5600), 7);
	EXPECT_EQ(order(), "m");
	// When it stops answering, the others follow in registry order.
	mdns_script = {};
	nbns_script = {3, "NAS"};
	cycle(6200);
	// The remembered method fails twice, then NBNS answers and takes its place in the node.
	EXPECT_EQ(order(), "mmn");
	EXPECT_EQ(node()->method, &nbns);
	EXPECT_STREQ(node()->name, "NAS");
}

TEST_F(NameWorkerTest, FiveFailuresGiveNetworkDeviceAndStopQuerying)
{
	// A failed query leaves the node idle, so the cycle one second later asks again instead of
	// waiting 600 s.
	for (int i = 1; i <= 4; i++) {
		EXPECT_EQ(cycle(5000 + i), 0);
		EXPECT_EQ(order(), "nnmm") << "each failed query tries both methods twice";
		EXPECT_EQ(node()->state, NAME_IDLE);
		EXPECT_EQ(node()->failures, static_cast<uint32_t>(i));
	}
	cycle(5005);
	EXPECT_EQ(node()->state, NAME_STORED);
	EXPECT_STREQ(node()->name, "network device");
	EXPECT_EQ(node()->name_len, 14u);
	EXPECT_EQ(node()->failures, 5u);

	calls.clear();
	char hostname[NAME_TEXT_SIZE] = {};
	// The placeholder was stored at 5005, so 5604 is an age of 599 s and it is still served.
	EXPECT_EQ(name_cache_lookup(cache, 1, mac.data(), hostname, 5604, [](const uint8_t *) { return false; }), 14);
	EXPECT_STREQ(hostname, "network device");
	// Once the 600 s are over it is asked again, and a late answer wins.
	nbns_script = {5, "LATER"};
	cycle(5605);
	EXPECT_EQ(order(), "n");
	EXPECT_STREQ(node()->name, "LATER");
	// A success does not reset the failure count.
	EXPECT_EQ(node()->failures, 5u);
}

TEST_F(NameWorkerTest, NamesAreSanitisedAndCutTo64)
{
	struct Case {
		std::string answered;
		int result;
		std::string stored;
	};
	// Sanitising works byte by byte, so the two bytes of one UTF-8 letter give two carets. The
	// 71-byte name loses its control byte to the cut at 64, and a zero byte ends a name early:
	// "ab\0cd" is stored as 2 bytes.
	const Case cases[] = {
		{"tv\x01\x7f\xc3\xa9", 6, "tv^^^^"},
		{std::string(64, 'a'), 64, std::string(64, 'a')},
		{std::string(70, 'b') + "\x02", 71, std::string(64, 'b')},
		{std::string(255, 'c'), 255, std::string(64, 'c')},
		{std::string("ab\0cd", 5), 5, "ab"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.answered);
		// Without this the name stored by the previous case, also at 5000, would still be valid
		// and no query would start.
		name_cache_clear(cache);
		nbns_script = {c.result, c.answered};
		cycle();
		EXPECT_EQ(node()->state, NAME_STORED);
		EXPECT_EQ(std::string(node()->name), c.stored);
		EXPECT_EQ(node()->name_len, c.stored.size());
		EXPECT_EQ(node()->name[NAME_TEXT_SIZE - 1], '\0');
	}
}

TEST_F(NameWorkerTest, EmptyNameCountsAsNoAnswer)
{
	// The result claims 3 bytes, yet the text is empty when read up to its first zero byte.
	nbns_script = {3, std::string("\0\0\0", 3)};
	mdns_script = {5, "phone"};
	cycle();
	// The method ends at its first non-zero result; the worker rejects the
	// empty text and goes on with the next method.
	EXPECT_EQ(order(), "nm");
	EXPECT_STREQ(node()->name, "phone");
	EXPECT_EQ(node()->method, &mdns);
}

TEST_F(NameWorkerTest, EveryRegisteredMethodIsTriedInOrder)
{
	QueryMethod extra{9, 100, fake_extra, nullptr, nullptr, nullptr};
	mdns.next = &extra;
	extra_script = {2, "hi"};
	cycle();
	EXPECT_EQ(order(), "nnmmx");
	EXPECT_EQ(calls.back().second, 100);
	EXPECT_EQ(node()->method, &extra);
}

TEST_F(NameWorkerTest, ResultOfAnEvictedNodeIsDropped)
{
	char hostname[NAME_TEXT_SIZE] = {};
	name_cache_lookup(cache, htonl(0xc0a8002a), mac.data(), hostname, 10, [](const uint8_t *) { return true; });
	name_cache_clear(cache);
	nbns_script = {3, "NAS"};
	// The worker finds its node gone but still has to give up its place in cache.workers.
	name_worker_run(cache, lock, &registry, mac.data(), test_clock);
	EXPECT_TRUE(calls.empty()) << "no node, no query";
	EXPECT_EQ(cache.workers, 0u);
	EXPECT_EQ(cache.count, 0u);

	// Evicted while its query runs: the answer goes nowhere.
	char again[NAME_TEXT_SIZE] = {};
	name_cache_lookup(cache, htonl(0xc0a8002a), mac.data(), again, 20, [](const uint8_t *) { return true; });
	evict_during_query = &cache;
	name_worker_run(cache, lock, &registry, mac.data(), test_clock);
	EXPECT_EQ(order(), "n");
	EXPECT_EQ(cache.count, 0u);
	EXPECT_EQ(cache.workers, 0u);
}

}  // namespace
