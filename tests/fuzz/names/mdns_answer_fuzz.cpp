// A datagram as it arrives, after one byte choosing the length of the query
// it answers; the datagram's own first two bytes double as the expected id.
#include "names/mdns_packet.h"
#include "names/name_sanitize.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	size_t query_len = data[0];
	const uint8_t *datagram = data + 1;
	size_t len = size - 1;
	uint16_t id = len >= 2 ? static_cast<uint16_t>(datagram[0] << 8 | datagram[1]) : 0;
	size_t offset;
	size_t label_len = mdns_parse_answer(datagram, len, query_len, id, &offset);
	if (label_len == 0)
		return 0;
	if (offset == 0 || offset + label_len > len)
		abort();
	// What the query does next: copy the label and sanitise it.
	std::vector<char> name(datagram + offset, datagram + offset + label_len);
	name.push_back('\0');
	name_sanitize(name.data());
	for (size_t i = 0; name[i]; i++) {
		if (name[i] < 32 || name[i] > 126)
			abort();
	}
	return 0;
}
