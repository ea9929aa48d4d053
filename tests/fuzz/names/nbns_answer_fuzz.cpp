// A datagram as it arrives; its first two bytes double as the identifier the
// query expects, so the fuzzer gets past the id check as often as not.
#include "names/name_sanitize.h"
#include "names/nbns_packet.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	uint16_t id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
	if (size >= 3 && (data[2] & 1))
		id ^= 1;
	char name[NBNS_NAME_MAX + 1];
	size_t len = nbns_parse_answer(data, size, id, name);
	if (len > NBNS_NAME_MAX || strlen(name) != len)
		abort();
	if (name_sanitize(name) != (len > 0 ? 1 : 0))
		abort();
	for (size_t i = 0; i < len; i++) {
		if (name[i] < 32 || name[i] > 126)
			abort();
	}
	return 0;
}
