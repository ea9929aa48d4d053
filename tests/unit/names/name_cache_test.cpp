#include "names/name_cache.h"
#include "core/client_table.h"
#include "core/mutex_guard.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Mac = std::array<uint8_t, 6>;

std::vector<Mac> started;
bool spawn_succeeds = true;

bool fake_spawn(const uint8_t *mac)
{
	if (!spawn_succeeds)
		return false;
	Mac m;
	memcpy(m.data(), mac, 6);
	started.push_back(m);
	return true;
}

// The low 24 bits of n fill the last three bytes, so different n below 2^24 give different MACs:
// mac_of(9999) ends in 27:0f.
Mac mac_of(unsigned n)
{
	return {0x02, 0, 0, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

class NameCacheTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		started.clear();
		spawn_succeeds = true;
	}
	void TearDown() override { name_cache_clear(cache); }

	// One look-up as the refresh cycle makes it, into a fresh hostname.
	int lookup(const Mac &mac, time_t now, uint32_t ip = 0x0500a8c0)
	{
		// Zeroed so that an empty hostname afterwards means the look-up wrote no name.
		memset(hostname, 0, sizeof hostname);
		return name_cache_lookup(cache, ip, mac.data(), hostname, now, fake_spawn);
	}

	// Needs a node whose worker was counted by an earlier lookup, since it takes one off
	// cache.workers. A failed ASSERT here leaves only this helper, not the calling test.
	void store(const Mac &mac, const char *name, time_t updated)
	{
		NameCacheNode *node = name_cache_find(cache, mac.data());
		ASSERT_NE(node, nullptr);
		snprintf(node->name, sizeof node->name, "%s", name);
		node->name_len = static_cast<uint32_t>(strlen(name));
		node->updated = updated;
		node->state = NAME_STORED;
		cache.workers--;
	}

	NameCache cache{};
	char hostname[NAME_TEXT_SIZE];
};

TEST_F(NameCacheTest, NewClientStartsOneWorkerAndGetsNothingYet)
{
	const Mac m = mac_of(1);
	EXPECT_EQ(lookup(m, 1000), 0);
	EXPECT_STREQ(hostname, "");
	ASSERT_EQ(started.size(), 1u);
	EXPECT_EQ(started[0], m);
	NameCacheNode *node = name_cache_find(cache, m.data());
	ASSERT_NE(node, nullptr);
	EXPECT_EQ(node->state, NAME_QUERY_RUNNING);
	EXPECT_EQ(node->updated, 1000);
	EXPECT_EQ(cache.workers, 1u);
	EXPECT_EQ(cache.count, 1u);

	// While its query runs, further cycles neither wait nor start another.
	EXPECT_EQ(lookup(m, 1005, 0x0600a8c0), 0);
	EXPECT_EQ(started.size(), 1u);
	EXPECT_EQ(node->ip, 0x0600a8c0u) << "the latest address is kept for the worker";
}

TEST_F(NameCacheTest, StoredNameServedFor600SecondsThenOnceMoreWhileRefreshing)
{
	const Mac m = mac_of(2);
	lookup(m, 0);
	store(m, "nas", 100);
	struct Step {
		time_t now;
		int result;
		size_t workers_started;
		int32_t state_after;
	};
	// The name was updated at 100, so 699 is an age of 599 s and 700 one of exactly 600, which
	// already counts as expired.
	const Step steps[] = {
		{100, 3, 1, NAME_STORED},
		{699, 3, 1, NAME_STORED},
		{700, 3, 2, NAME_QUERY_RUNNING},  // expired: old name served, new query started
		{701, 0, 2, NAME_QUERY_RUNNING},  // running: nothing until it finishes
	};
	for (const Step &s : steps) {
		SCOPED_TRACE(s.now);
		EXPECT_EQ(lookup(m, s.now), s.result);
		EXPECT_STREQ(hostname, s.result ? "nas" : "");
		EXPECT_EQ(started.size(), s.workers_started);
		EXPECT_EQ(name_cache_find(cache, m.data())->state, s.state_after);
	}
}

TEST_F(NameCacheTest, NoWorkerBeyondTheLimitOrWhenThreadCreationFails)
{
	const Mac m = mac_of(3);
	// At the limit a look-up still inserts the node but leaves it idle, so a later cycle can start
	// its query.
	cache.workers = NAME_WORKER_LIMIT;
	EXPECT_EQ(lookup(m, 10), 0);
	EXPECT_TRUE(started.empty());
	EXPECT_EQ(name_cache_find(cache, m.data())->state, NAME_IDLE);
	EXPECT_EQ(cache.workers, NAME_WORKER_LIMIT);

	// One place is free but the thread cannot be made. The count must end where it was, or failed
	// starts would use up the limit.
	cache.workers = NAME_WORKER_LIMIT - 1;
	spawn_succeeds = false;
	EXPECT_EQ(lookup(m, 11), 0);
	EXPECT_EQ(name_cache_find(cache, m.data())->state, NAME_IDLE) << "the next cycle tries again";
	EXPECT_EQ(cache.workers, NAME_WORKER_LIMIT - 1);

	spawn_succeeds = true;
	lookup(m, 12);
	EXPECT_EQ(name_cache_find(cache, m.data())->state, NAME_QUERY_RUNNING);
	EXPECT_EQ(cache.workers, NAME_WORKER_LIMIT);
	EXPECT_EQ(cache.count, 1u);
}

TEST_F(NameCacheTest, FullCacheDropsNodesOlderThan1800SecondsFirst)
{
	// 256 nodes; every fourth one was last updated at 0, the rest at 500.
	for (unsigned i = 0; i < NAME_CACHE_CAPACITY; i++)
		ASSERT_NE(name_cache_insert(cache, 0, mac_of(i).data(), i % 4 == 0 ? 0 : 500), nullptr);
	ASSERT_EQ(cache.count, NAME_CACHE_CAPACITY);
	// At 2300 the nodes of 500 are exactly 1800 s old and stay.
	ASSERT_NE(name_cache_insert(cache, 0, mac_of(9999).data(), 2300), nullptr);
	// A quarter of the 256 nodes, 64, are 2300 s old and go in one sweep; with the new one 193
	// remain.
	EXPECT_EQ(cache.count, NAME_CACHE_CAPACITY - 64 + 1);
	for (unsigned i = 0; i < NAME_CACHE_CAPACITY; i++)
		EXPECT_EQ(name_cache_find(cache, mac_of(i).data()) != nullptr, i % 4 != 0) << i;
	EXPECT_EQ(cache.head->mac[5], mac_of(9999)[5]);
}

TEST_F(NameCacheTest, FullCacheOfRecentNodesDropsTheEarliestInserted)
{
	for (unsigned i = 0; i < NAME_CACHE_CAPACITY; i++)
		name_cache_insert(cache, 0, mac_of(i).data(), 1000 + i);
	// A later update does not change the insertion order.
	name_cache_find(cache, mac_of(0).data())->updated = 2000;
	// At 2100 the oldest stamp is 1001, so no node is past 1800 s and one has to go by insertion
	// order: node 0, although its stamp of 2000 is the newest.
	name_cache_insert(cache, 0, mac_of(500).data(), 2100);
	EXPECT_EQ(cache.count, NAME_CACHE_CAPACITY);
	EXPECT_EQ(name_cache_find(cache, mac_of(0).data()), nullptr);
	EXPECT_NE(name_cache_find(cache, mac_of(1).data()), nullptr);
	EXPECT_NE(name_cache_find(cache, mac_of(500).data()), nullptr);
}

// The process-wide cache with real detached threads, held inside a query
// until the test lets them go.
std::atomic<bool> release_workers{false};
std::atomic<int> queries_running{0};

// Counts itself as running, blocks until release_workers is set, then returns 0, which means no
// answer.
int held_query(const char *, NameBuffer &, int)
{
	queries_running++;
	while (!release_workers)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	queries_running--;
	return 0;
}

// Polls up to 2000 times with 5 ms pauses, so it gives up with false after about 10 s.
template <typename Pred> bool eventually(Pred pred)
{
	for (int i = 0; i < 2000; i++) {
		if (pred())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return false;
}

TEST(NameLookup, FloodStartsAtMost256RealWorkersWhichAllFinish)
{
	QueryMethod held{1, 1, held_query, nullptr, nullptr, nullptr};
	query_methods.next = &held;
	ClientEntry entry{};
	EXPECT_EQ(name_lookup(1, nullptr, &entry), 0);
	EXPECT_EQ(name_lookup(1, mac_of(0).data(), nullptr), 0);
	const unsigned first = NAME_WORKER_LIMIT;
	for (unsigned i = 0; i < first; i++)
		EXPECT_EQ(name_lookup(htonl(0x0a000000 + i), mac_of(i).data(), &entry), 0);
	ASSERT_TRUE(eventually([] { return queries_running == static_cast<int>(NAME_WORKER_LIMIT); }));

	// More new MACs push the queried nodes out of the full cache, but no
	// further worker starts while 256 run.
	for (unsigned i = first; i < first + NAME_CACHE_CAPACITY; i++)
		EXPECT_EQ(name_lookup(htonl(0x0a000000 + i), mac_of(i).data(), &entry), 0);
	{
		MutexGuard hold(name_cache_lock);
		EXPECT_EQ(name_cache.workers, NAME_WORKER_LIMIT);
		EXPECT_EQ(name_cache.count, NAME_CACHE_CAPACITY);
		EXPECT_EQ(name_cache_find(name_cache, mac_of(first - 1).data()), nullptr);
	}
	EXPECT_EQ(queries_running, static_cast<int>(NAME_WORKER_LIMIT));

	release_workers = true;
	EXPECT_TRUE(eventually([] {
		MutexGuard hold(name_cache_lock);
		return name_cache.workers == 0;
	}));
	MutexGuard hold(name_cache_lock);
	EXPECT_EQ(queries_running, 0);
	// The evicted nodes' results went nowhere; the new nodes were never asked.
	unsigned listed = 0;
	for (NameCacheNode *n = name_cache.head; n; n = n->next, listed++) {
		EXPECT_EQ(n->state, NAME_IDLE);
		EXPECT_EQ(n->failures, 0u);
	}
	EXPECT_EQ(listed, NAME_CACHE_CAPACITY);
	name_cache_clear(name_cache);
	query_methods.next = nullptr;
}

}  // namespace
