/*
 * Builds the node status request and takes the first name out of an answer, using fixed offsets in
 * the packet. Multi-byte fields are read and written high byte first, whatever the host's byte
 * order.
 */
#include "names/nbns_packet.h"

#include <cstring>

namespace {

constexpr size_t ANSWER_COUNT_OFFSET = 6;
// The answer starts right after the 12-byte header: its 34-byte encoded name puts the type at 46.
// Type, class, time to live and data length take 10 bytes, so the name count is at 56.
constexpr size_t ANSWER_TYPE_OFFSET = 46;
constexpr size_t NAME_COUNT_OFFSET = 56;
constexpr size_t FIRST_NAME_OFFSET = 57;
constexpr size_t NAME_ENTRY_LEN = 16;
constexpr uint16_t TYPE_NODE_STATUS = 0x0021;

uint16_t read_u16(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void write_u16(uint8_t *p, uint16_t value)
{
	p[0] = static_cast<uint8_t>(value >> 8);
	p[1] = static_cast<uint8_t>(value);
}

}  // namespace

void nbns_build_request(uint8_t out[NBNS_REQUEST_LEN], uint16_t id)
{
	memset(out, 0, NBNS_REQUEST_LEN);
	write_u16(out, id);
	write_u16(out + 4, 1);  // one question, no other records
	// "*" padded with zero bytes to 16, first-level encoded: each nibble
	// plus 'A' gives "CK" for '*' and "AA" for every zero byte.
	out[12] = 32;
	out[13] = 'C';
	out[14] = 'K';
	memset(out + 15, 'A', 30);
	out[45] = 0;
	write_u16(out + 46, TYPE_NODE_STATUS);
	write_u16(out + 48, 1);
}

size_t nbns_parse_answer(const uint8_t *buf, size_t len, uint16_t id, char name[NBNS_NAME_MAX + 1])
{
	name[0] = '\0';
	if (!buf || len < FIRST_NAME_OFFSET + NAME_ENTRY_LEN)
		return 0;
	if (read_u16(buf) != id || read_u16(buf + ANSWER_COUNT_OFFSET) != 1 ||
	    read_u16(buf + ANSWER_TYPE_OFFSET) != TYPE_NODE_STATUS || buf[NAME_COUNT_OFFSET] == 0)
		return 0;

	const uint8_t *entry = buf + FIRST_NAME_OFFSET;
	size_t n = 0;
	while (n < NBNS_NAME_MAX && entry[n] != 0)
		n++;
	// Names are padded with spaces: "PRINTER" and eight spaces stop the first loop at 15, and this
	// one brings n back to 7.
	while (n > 0 && entry[n - 1] == ' ')
		n--;
	memcpy(name, entry, n);
	name[n] = '\0';
	return n;
}
