#include "names/mdns_packet.h"

#include <cstring>

namespace {

constexpr size_t HEADER_LEN = 12;
// Owner pointer (2), type (2), class (2), time to live (4), data length (2).
constexpr size_t RECORD_DATA_OFFSET = 12;
// What must still follow the first label: at least a short suffix label.
constexpr size_t TRAILER_MIN = 6;
constexpr uint16_t TYPE_PTR = 12;
constexpr uint16_t CLASS_IN = 1;

uint8_t *put_label(uint8_t *p, const char *text, size_t len)
{
	*p++ = static_cast<uint8_t>(len);
	memcpy(p, text, len);
	return p + len;
}

uint8_t *put_octet_label(uint8_t *p, unsigned octet)
{
	char digits[3];
	size_t len;
	if (octet >= 100) {
		digits[0] = static_cast<char>('0' + octet / 100);
		digits[1] = static_cast<char>('0' + octet / 10 % 10);
		digits[2] = static_cast<char>('0' + octet % 10);
		len = 3;
	} else if (octet >= 10) {
		digits[0] = static_cast<char>('0' + octet / 10);
		digits[1] = static_cast<char>('0' + octet % 10);
		len = 2;
	} else {
		digits[0] = static_cast<char>('0' + octet);
		len = 1;
	}
	return put_label(p, digits, len);
}

}  // namespace

size_t mdns_build_reverse_query(uint8_t out[MDNS_QUERY_MAX], const uint8_t octets[4], uint16_t id)
{
	memset(out, 0, MDNS_QUERY_MAX);
	out[0] = static_cast<uint8_t>(id >> 8);
	out[1] = static_cast<uint8_t>(id);
	out[5] = 1;  // one question; flags and the other counts stay 0
	uint8_t *p = out + HEADER_LEN;
	for (int i = 3; i >= 0; i--)
		p = put_octet_label(p, octets[i]);
	p = put_label(p, "in-addr", 7);
	p = put_label(p, "arpa", 4);
	*p++ = 0;
	*p++ = 0;
	*p++ = TYPE_PTR;
	*p++ = 0;
	*p++ = CLASS_IN;
	return static_cast<size_t>(p - out);
}

size_t mdns_parse_answer(const uint8_t *buf, size_t len, size_t query_len, uint16_t id,
			 size_t *label_offset)
{
	*label_offset = 0;
	if (!buf || query_len < HEADER_LEN || len < query_len)
		return 0;
	if (buf[0] != static_cast<uint8_t>(id >> 8) || buf[1] != static_cast<uint8_t>(id) ||
	    buf[6] != 0 || buf[7] != 1)
		return 0;
	size_t length_at = query_len + RECORD_DATA_OFFSET;
	if (len <= length_at)
		return 0;
	size_t label_len = buf[length_at];
	if (label_len == 0 || len < length_at + 1 + label_len + TRAILER_MIN)
		return 0;
	*label_offset = length_at + 1;
	return label_len;
}
