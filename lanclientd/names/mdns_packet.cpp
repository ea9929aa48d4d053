#include "names/mdns_packet.h"

#include <arpa/nameser.h>
#include <resolv.h>

#include <climits>
#include <cstring>

namespace {

constexpr size_t HEADER_LEN = 12;
// More pointers in a row than this are a loop.
constexpr int MAX_POINTERS = 64;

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
	*p++ = ns_t_ptr;
	*p++ = 0;
	*p++ = ns_c_in;
	return static_cast<size_t>(p - out);
}

size_t mdns_parse_answer(const uint8_t *buf, size_t len, size_t query_len, uint16_t id,
			 size_t *label_offset)
{
	*label_offset = 0;
	if (!buf || query_len < HEADER_LEN || len < query_len || len > INT_MAX)
		return 0;
	ns_msg msg;
	ns_rr rr;
	if (ns_initparse(buf, static_cast<int>(len), &msg) != 0 || ns_msg_id(msg) != id ||
	    ns_msg_count(msg, ns_s_an) != 1 || ns_parserr(&msg, ns_s_an, 0, &rr) != 0 || ns_rr_type(rr) != ns_t_ptr)
		return 0;
	// The host name's first label, wherever compression put it. Its length is
	// taken as it comes (responders send labels longer than DNS allows; the name
	// buffer cuts them), but it must lie inside the datagram...
	size_t at = static_cast<size_t>(ns_rr_rdata(rr) - buf);
	for (int hops = 0; at < len && (buf[at] & NS_CMPRSFLGS) == NS_CMPRSFLGS; hops++) {
		if (hops >= MAX_POINTERS || at + 1 >= len)
			return 0;
		at = static_cast<size_t>(buf[at] & ~NS_CMPRSFLGS) << 8 | buf[at + 1];
	}
	if (at >= len)
		return 0;
	size_t label_len = buf[at];
	if (label_len == 0 || at + 1 + label_len > len)
		return 0;
	// ...and the rest of the name must be well formed.
	char rest[NS_MAXDNAME];
	if (dn_expand(buf, buf + len, buf + at + 1 + label_len, rest, sizeof rest) < 0)
		return 0;
	*label_offset = at + 1;
	return label_len;
}
