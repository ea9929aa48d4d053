// Reverse-query answers as they might arrive. The first input byte picks the
// form: odd, the next byte is the query length and the rest the whole
// datagram (its first two bytes double as the expected id); even, the next
// four bytes are the queried address and the rest follows a valid repeated
// question and answer record header, so the host-name label, its length and
// every truncation get fuzzed at once. The datagram sits in a heap block of
// exactly its own size.
#include "names/mdns_packet.h"
#include "names/name_sanitize.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint16_t TEMPLATE_ID = 0x2345;
constexpr uint8_t RECORD_HEADER[12] = {0xc0, 0x0c, 0, 12, 0x80, 1, 0, 0, 0, 10, 0, 20};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	const bool raw = data[0] & 1;
	size_t query_len;
	uint16_t id = TEMPLATE_ID;
	std::vector<uint8_t> bytes;
	if (raw) {
		query_len = data[1];
		bytes.assign(data + 2, data + size);
		if (bytes.size() >= 2)
			id = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
	} else {
		if (size < 5)
			return 0;
		uint8_t query[MDNS_QUERY_MAX];
		query_len = mdns_build_reverse_query(query, data + 1, TEMPLATE_ID);
		if (query_len > MDNS_QUERY_MAX)
			abort();
		query[2] = 0x84;
		query[7] = 1;
		bytes.assign(query, query + query_len);
		bytes.insert(bytes.end(), RECORD_HEADER, RECORD_HEADER + sizeof RECORD_HEADER);
		bytes.insert(bytes.end(), data + 5, data + size);
	}
	const size_t len = bytes.size();
	std::unique_ptr<uint8_t[]> dgram(new uint8_t[len ? len : 1]);
	if (len)
		memcpy(dgram.get(), bytes.data(), len);

	size_t offset;
	size_t label_len = mdns_parse_answer(dgram.get(), len, query_len, id, &offset);
	if (label_len == 0)
		return 0;
	// the label lies inside the datagram behind its own length byte
	if (offset < 1 || label_len != dgram[offset - 1] || offset + label_len > len)
		abort();
	if (!raw && (dgram[query_len + 12] & 0xc0) == 0 && offset != query_len + 13)
		abort();  // a host name written out in the template's record starts there
	// What the query does next: copy the label and sanitise it.
	std::vector<char> name(dgram.get() + offset, dgram.get() + offset + label_len);
	name.push_back('\0');
	name_sanitize(name.data());
	for (size_t i = 0; name[i]; i++) {
		if (name[i] < 32 || name[i] > 126)
			abort();
	}
	return 0;
}
