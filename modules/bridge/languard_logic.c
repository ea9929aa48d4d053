// SPDX-License-Identifier: GPL-2.0
/* languard logic: port tags, the service check and the flag value. */
#include "languard_logic.h"

// Reduces the two port lists to tag bits, the tag and local_access_flag to a mode, and the mode to
// an open or closed answer for a destination port. The functions keep no state of their own: the
// caller carries the tag from one step to the next and holds the lists steady while they are read.
// lg_parse_flag() stands apart and only turns written text into the flag's value.
u8 lg_port_tag(const char *device_list, const char *deny_all, const char *name)
{
	u8 tag = 0;

	if (port_list_has(device_list, name))
		tag |= LG_TAG_DEVICE;
	if (port_list_has(deny_all, name))
		tag |= LG_TAG_DENY_ALL;
	return tag;
}

enum lg_mode lg_mode_of(u8 tag, int local_access_flag)
{
	// The device bit wins: a port in both lists (tag 0x05) still becomes relaxed when the flag is
	// nonzero.
	if (tag & LG_TAG_DEVICE)
		return local_access_flag ? LG_MODE_RELAXED : LG_MODE_STRICT;
	if (tag & LG_TAG_DENY_ALL)
		return LG_MODE_STRICT;
	return LG_MODE_NONE;
}

static bool in_set(u16 port, const u16 *set, size_t n)
{
	size_t i;

	for (i = 0; i < n; i++)
		if (set[i] == port)
			return true;
	return false;
}

/* Management services: never reachable from a tagged port. */
static const u16 tcp_always[] = { 22, 80, 443, 20001, 20002 };
/* Sharing services: reachable from a device_list port when relaxed. */
static const u16 tcp_unless_relaxed[] = { 20, 21, 139, 445, 2222, 8200, 20005 };
static const u16 udp_unless_relaxed[] = { 137, 138 };

bool lg_tcp_closed(u16 dport, enum lg_mode mode)
{
	if (mode == LG_MODE_NONE)
		return false;
	if (in_set(dport, tcp_always, sizeof(tcp_always) / sizeof(tcp_always[0])))
		return true;
	return mode == LG_MODE_STRICT &&
	       in_set(dport, tcp_unless_relaxed,
		      sizeof(tcp_unless_relaxed) / sizeof(tcp_unless_relaxed[0]));
}

bool lg_udp_closed(u16 dport, enum lg_mode mode, bool ipv6)
{
	if (mode == LG_MODE_NONE)
		return false;
	if (ipv6 && dport == 20002)
		return true;
	return mode == LG_MODE_STRICT &&
	       in_set(dport, udp_unless_relaxed,
		      sizeof(udp_unless_relaxed) / sizeof(udp_unless_relaxed[0]));
}

bool lg_transport_closed(u8 proto, const u8 *l4, size_t len, enum lg_mode mode, bool ipv6)
{
	u16 dport;

	if (proto != LG_PROTO_TCP && proto != LG_PROTO_UDP)
		return false;
	if (len < (proto == LG_PROTO_TCP ? 20u : 8u))
		return false;
	dport = (u16)(l4[2] << 8 | l4[3]);
	return proto == LG_PROTO_TCP ? lg_tcp_closed(dport, mode) :
				       lg_udp_closed(dport, mode, ipv6);
}

bool lg_ipv4_closed(const u8 *pkt, size_t len, size_t wire_len, enum lg_mode mode)
{
	size_t ihl;

	if (len > wire_len)
		len = wire_len;
	if (mode == LG_MODE_NONE || len < 20)
		return false;
	ihl = (size_t)(pkt[0] & 0x0f) * 4;
	if (ihl < 20 || ihl > len)
		return false;
	return lg_transport_closed(pkt[9], pkt + ihl, len - ihl, mode, false);
}

int lg_parse_flag(const char *text, size_t count, int *value)
{
	size_t i = 0;
	long long v = 0;
	bool neg = false;

	if (count > LG_FLAG_WRITE_MAX)
		return -EINVAL;
	while (i < count && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
		i++;
	if (i < count && (text[i] == '+' || text[i] == '-'))
		neg = text[i++] == '-';
	if (i == count || text[i] < '0' || text[i] > '9')
		return -EPERM;
	for (; i < count && text[i] >= '0' && text[i] <= '9'; i++) {
		v = v * 10 + (text[i] - '0');
		// Testing after each digit keeps v far from overflow. 2147483648 passes here because its
		// negative fits an int; the test after the sign rejects the positive one.
		if (v > 2147483648LL)
			return -EPERM;
	}
	if (neg)
		v = -v;
	if (v > 2147483647LL)
		return -EPERM;
	*value = (int)v;
	return 0;
}
