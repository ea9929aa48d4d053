// Any "report_neigh" text from the bus: no overrun, and an accepted pair has a
// non-zero address.
#include "report_neigh.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	uint8_t mac[6];
	uint32_t ip = 0;
	if (report_neigh_parse(text.c_str(), mac, &ip) && ip == 0)
		abort();
	return 0;
}
