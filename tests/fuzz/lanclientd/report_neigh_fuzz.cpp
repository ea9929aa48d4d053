// Any "report_neigh" text from the bus: no overrun, and an accepted pair has a
// non-zero address. Inputs starting with a 0 byte are a MAC and an address in
// binary, written out as a sender would and read back: the parser must return
// exactly them (the text parsers give the fuzzer no way to find a valid MAC).
#include "report_neigh.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void round_trip(const uint8_t *data, size_t size)
{
	const uint8_t *m = data + 1;
	uint32_t want_ip;
	memcpy(&want_ip, data + 7, 4);
	const bool upper = size > 11 && (data[11] & 1);
	const int spaces = size > 11 ? 1 + (data[11] >> 1) % 4 : 1;
	char text[80];
	snprintf(text, sizeof text,
		 upper ? "%02X:%02X:%02X:%02X:%02X:%02X%*s%u.%u.%u.%u" : "%02x:%02x:%02x:%02x:%02x:%02x%*s%u.%u.%u.%u",
		 m[0], m[1], m[2], m[3], m[4], m[5], spaces, "", data[7], data[8], data[9], data[10]);
	uint8_t mac[6];
	uint32_t ip = 0;
	const bool ok = report_neigh_parse(text, mac, &ip);
	if (ok != (want_ip != 0))
		abort();
	if (ok && (memcmp(mac, m, 6) != 0 || ip != want_ip))
		abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size >= 11 && data[0] == 0) {
		round_trip(data, size);
		return 0;
	}
	std::string text(reinterpret_cast<const char *>(data), size);
	uint8_t mac[6];
	uint32_t ip = 0;
	if (report_neigh_parse(text.c_str(), mac, &ip) && ip == 0)
		abort();
	return 0;
}
