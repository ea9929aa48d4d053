#pragma once

// The registry of host-name query methods a name worker tries in turn.
#include "names/name_buffer.h"

struct QueryHalves;

#include <cstdint>

using QueryFunction = int (*)(const char *addr_text, NameBuffer &name, int timeout_ms);

struct QueryMethod {
	uint32_t id;
	int32_t base_timeout_ms;
	QueryFunction primary;
	QueryFunction secondary;  // may be empty
	QueryMethod *next;
	// The primary query in two halves (may be empty): a worker asks every
	// method that has them at once, see name_query_methods.
	const QueryHalves *halves;
};

inline constexpr uint32_t QUERY_METHOD_NBNS = 1;
inline constexpr uint32_t QUERY_METHOD_MDNS = 2;

// Head of the registry: an empty node, the methods follow in registration order.
extern QueryMethod query_methods;

// Registers NetBIOS node status, then mDNS reverse lookup, both with 500 ms.
void query_methods_init();

// Two attempts, the second with twice the time-out; in each the primary query
// and then the secondary one. The first non-zero result is returned.
int query_method_run(const char *addr_text, NameBuffer &name, const QueryMethod *method);
