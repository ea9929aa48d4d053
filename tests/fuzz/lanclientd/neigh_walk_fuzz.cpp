// Any byte string as a stored neighbour dump: the walker and the datagram scan must
// stay inside it and every record they hand out must lie inside it.
#include "observe/neigh_walk.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// An exact-size copy, so that any read past the end is caught.
	uint8_t *buf = static_cast<uint8_t *>(malloc(size ? size : 1));
	memcpy(buf, data, size);
	netlink_datagram_scan(buf, size);
	netlink_datagram_answers(buf, size, 0, 0);
	size_t records = 0;
	neigh_for_each_ipv4(buf, size, [&](const NeighRecord &r) {
		if (r.family != NEIGH_FAMILY_IPV4)
			abort();
		records++;
	});
	if (records * NEIGH_HEADER_END > size)
		abort();
	free(buf);
	return 0;
}
