/*
 * Checks that transaction ids stay within 4096 to 28671 and wrap, that the NBNS and mDNS counters
 * advance independently, and that parallel callers get distinct ids.
 */
#include "names/transaction_id.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

TEST(TransactionId, StartsAt4097AndWrapsAfter28671To4096)
{
	TransactionIdCounter ids;
	EXPECT_EQ(ids.next(), 4097);
	EXPECT_EQ(ids.next(), 4098);
	uint16_t last = 0;
	while (last != 28671) {
		last = ids.next();
		ASSERT_GE(last, 4096);
		ASSERT_LE(last, 28671);
	}
	EXPECT_EQ(ids.next(), 4096);
	EXPECT_EQ(ids.next(), 4097);
}

// Steps on with wrap-around: after(28671, 1) is 4096 + 24576 % 24576 = 4096. The global counters
// may have moved before a test starts, so only values relative to a first call can be expected.
uint16_t after(uint16_t id, int steps)
{
	return static_cast<uint16_t>(4096 + (id - 4096 + steps) % 24576);
}

TEST(TransactionId, TheTwoQueryKindsCountSeparately)
{
	uint16_t nbns = nbns_transaction_ids.next();
	uint16_t mdns = mdns_transaction_ids.next();
	mdns_transaction_ids.next();
	EXPECT_EQ(nbns_transaction_ids.next(), after(nbns, 1));
	EXPECT_EQ(mdns_transaction_ids.next(), after(mdns, 2));
}

TEST(TransactionId, ConcurrentWorkersNeverShareAnIdentifier)
{
	// One full turn of the counter spread over several threads: each of the
	// 24576 identifiers must come out exactly once.
	TransactionIdCounter ids;
	constexpr int THREADS = 6;
	// 24576 / 6 is exactly 4096; a remainder would leave the turn incomplete and the size check
	// below would fail.
	constexpr int PER_THREAD = TransactionIdCounter::SPAN / THREADS;
	std::vector<std::vector<uint16_t>> got(THREADS);
	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++)
		threads.emplace_back([&, t] {
			for (int i = 0; i < PER_THREAD; i++)
				got[t].push_back(ids.next());
		});
	for (std::thread &t : threads)
		t.join();
	std::set<uint16_t> seen;
	for (const auto &v : got)
		seen.insert(v.begin(), v.end());
	EXPECT_EQ(seen.size(), static_cast<size_t>(TransactionIdCounter::SPAN));
	EXPECT_EQ(*seen.begin(), 4096);
	EXPECT_EQ(*seen.rbegin(), 28671);
}

}  // namespace
