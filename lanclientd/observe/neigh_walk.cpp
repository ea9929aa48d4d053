#include "observe/neigh_walk.h"

#include <cstring>

bool netlink_message_at(const uint8_t *buf, size_t remaining, uint32_t *len, uint16_t *type)
{
	if (remaining < NLMSG_HEADER_LEN)
		return false;
	uint32_t l;
	memcpy(&l, buf, 4);
	if (l < NLMSG_HEADER_LEN || l > remaining)
		return false;
	*len = l;
	memcpy(type, buf + 4, 2);
	return true;
}

bool neigh_record_parse(const uint8_t *msg, size_t msg_len, NeighRecord *out)
{
	if (msg_len < NEIGH_HEADER_END)
		return false;
	*out = NeighRecord{};
	out->family = msg[16];
	memcpy(&out->ifindex, msg + 20, 4);
	memcpy(&out->state, msg + 24, 2);
	size_t off = NEIGH_HEADER_END;
	size_t rem = msg_len - NEIGH_HEADER_END;
	while (rem > 3) {
		uint16_t alen, atype;
		memcpy(&alen, msg + off, 2);
		memcpy(&atype, msg + off + 2, 2);
		if (alen < 4 || alen > rem)
			break;
		const uint8_t *payload = msg + off + 4;
		size_t plen = alen - 4u;
		if (atype == NEIGH_ATTR_DST && plen >= 4) {
			out->has_dst = true;
			memcpy(&out->dst, payload, 4);
		} else if (atype == NEIGH_ATTR_LLADDR && plen >= 6) {
			out->has_lladdr = true;
			memcpy(out->lladdr, payload, 6);
		}
		size_t step = netlink_align(alen);
		if (step >= rem)
			break;
		off += step;
		rem -= step;
	}
	return true;
}

DatagramScan netlink_datagram_scan(const uint8_t *buf, size_t len)
{
	size_t off = 0;
	uint32_t msg_len;
	uint16_t type;
	while (off < len && netlink_message_at(buf + off, len - off, &msg_len, &type)) {
		if (type == NETLINK_MSG_DONE)
			return DatagramScan::Done;
		if (type == NETLINK_MSG_ERROR)
			return DatagramScan::Error;
		off += netlink_align(msg_len);
	}
	return off >= len ? DatagramScan::More : DatagramScan::Remnant;
}
