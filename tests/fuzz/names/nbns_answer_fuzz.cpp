// Node status answers as they might arrive. The first input byte picks the
// form: odd, the rest is the whole datagram (its first two bytes double as
// the expected id); even, the rest follows a valid header and question, so
// the name entries, their padding and every truncation get fuzzed at once.
// Either way the datagram sits in a heap block of exactly its own size.
#include "names/name_sanitize.h"
#include "names/nbns_packet.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr uint16_t TEMPLATE_ID = 0x1234;
constexpr size_t HEADER_LEN = 57;

void valid_header(uint8_t *d, uint8_t names)
{
	memset(d, 0, HEADER_LEN);
	d[0] = TEMPLATE_ID >> 8;
	d[1] = TEMPLATE_ID & 0xff;
	d[2] = 0x84;
	d[7] = 1;
	d[12] = 32;
	d[13] = 'C';
	d[14] = 'K';
	memset(d + 15, 'A', 30);
	d[47] = 0x21;
	d[49] = 1;
	d[56] = names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	const uint8_t mode = data[0];
	data++;
	size--;
	const bool raw = mode & 1;
	const size_t len = raw ? size : HEADER_LEN + size;
	std::unique_ptr<uint8_t[]> dgram(new uint8_t[len ? len : 1]);
	uint16_t id = TEMPLATE_ID;
	if (raw) {
		memcpy(dgram.get(), data, size);
		id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
	} else {
		valid_header(dgram.get(), static_cast<uint8_t>(mode >> 1));
		memcpy(dgram.get() + HEADER_LEN, data, size);
	}

	char name[NBNS_NAME_MAX + 1];
	size_t got = nbns_parse_answer(dgram.get(), len, id, name);
	if (got > NBNS_NAME_MAX || strlen(name) != got)
		abort();
	if (got > 0 && (name[got - 1] == ' ' || memcmp(name, dgram.get() + HEADER_LEN, got) != 0))
		abort();
	if (name_sanitize(name) != (got > 0 ? 1 : 0))
		abort();
	for (size_t i = 0; i < got; i++) {
		if (name[i] < 32 || name[i] > 126)
			abort();
	}
	return 0;
}
