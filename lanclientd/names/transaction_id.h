#pragma once

#include <atomic>
#include <cstdint>

// Identifier source of one query kind. Identifiers run from 4097 upwards and
// wrap after 28671 to 4096, so they never collide with the small numbers
// other resolvers on the LAN tend to use. Shared by every worker without a
// lock: identifiers only have to differ between queries in flight at once.
class TransactionIdCounter {
public:
	static constexpr uint16_t BASE = 4096;
	static constexpr uint16_t SPAN = 24576;

	uint16_t next();

private:
	std::atomic<uint16_t> counter_{1};
};

extern TransactionIdCounter nbns_transaction_ids;
extern TransactionIdCounter mdns_transaction_ids;
