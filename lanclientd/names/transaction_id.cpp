/*
 * Hands out query identifiers from atomic counters: the first is 1 + 4096 = 4097, and counter
 * value 24575 is followed by 0.
 */
#include "names/transaction_id.h"

TransactionIdCounter nbns_transaction_ids;
TransactionIdCounter mdns_transaction_ids;

uint16_t TransactionIdCounter::next()
{
	uint16_t current = counter_.load(std::memory_order_relaxed);
	uint16_t advanced;
	do {
		advanced = static_cast<uint16_t>((current + 1) % SPAN);
	} while (!counter_.compare_exchange_weak(current, advanced, std::memory_order_relaxed));
	return static_cast<uint16_t>(current + BASE);
}
