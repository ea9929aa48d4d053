/*
 * Steps through netlink messages packed in a byte buffer and decodes neighbour entries from them.
 * netlink_message_at is the shared bounds check: both datagram functions call it at each offset
 * and then advance by the aligned message length. The scan tells a receive loop whether to go on,
 * stop or fail; the answer check tells it whether the datagram belongs to its request. No state is
 * kept between calls.
 */
#include "observe/neigh_walk.h"

#include <climits>
#include <cstring>

namespace {

// The macros take an int length; a longer buffer is read as its first INT_MAX bytes.
int int_length(size_t len)
{
	return len > INT_MAX ? INT_MAX : static_cast<int>(len);
}

const struct nlmsghdr *message(const uint8_t *buf)
{
	return reinterpret_cast<const struct nlmsghdr *>(buf);
}

}  // namespace

bool netlink_message_at(const uint8_t *buf, size_t remaining, uint32_t *len, uint16_t *type)
{
	// NLMSG_OK, spelt out: the macro compares the unsigned length with an int.
	if (remaining < NLMSG_HDRLEN)
		return false;
	const struct nlmsghdr *nlh = message(buf);
	if (nlh->nlmsg_len < NLMSG_HDRLEN || nlh->nlmsg_len > remaining)
		return false;
	*len = nlh->nlmsg_len;
	*type = nlh->nlmsg_type;
	return true;
}

// The message type is not looked at, and msg_len bytes must be readable, which neigh_for_each_ipv4
// ensures through netlink_message_at.
bool neigh_record_parse(const uint8_t *msg, size_t msg_len, NeighRecord *out)
{
	if (msg_len < NEIGH_HEADER_END)
		return false;
	const struct nlmsghdr *nlh = message(msg);
	const auto *nd = static_cast<const struct ndmsg *>(NLMSG_DATA(nlh));
	*out = NeighRecord{};
	out->family = nd->ndm_family;
	out->ifindex = nd->ndm_ifindex;
	out->state = nd->ndm_state;
	// Signed on purpose of RTA_NEXT, which subtracts the aligned length: a last attribute of 10
	// bytes with 10 left gives -2, and RTA_OK ends the loop.
	int rem = int_length(msg_len - NEIGH_HEADER_END);
	for (auto *rta = reinterpret_cast<const struct rtattr *>(msg + NEIGH_HEADER_END); RTA_OK(rta, rem);
	     rta = RTA_NEXT(rta, rem)) {
		const size_t plen = RTA_PAYLOAD(rta);
		// For IPv6 this takes the first 4 of 16 bytes, so dst is an address only when family is
		// IPv4.
		if (rta->rta_type == NDA_DST && plen >= 4) {
			out->has_dst = true;
			memcpy(&out->dst, RTA_DATA(rta), 4);
		} else if (rta->rta_type == NDA_LLADDR && plen >= 6) {
			out->has_lladdr = true;
			memcpy(out->lladdr, RTA_DATA(rta), 6);
		}
	}
	return true;
}

DatagramScan netlink_datagram_scan(const uint8_t *buf, size_t len)
{
	size_t off = 0;
	uint32_t msg_len;
	uint16_t type;
	while (off < len && netlink_message_at(buf + off, len - off, &msg_len, &type)) {
		if (type == NLMSG_DONE)
			return DatagramScan::Done;
		if (type == NLMSG_ERROR)
			return DatagramScan::Error;
		off += netlink_align(msg_len);
	}
	// The aligned step may pass the end: one message of 30 bytes moves off to 32, which still
	// counts as More.
	return off >= len ? DatagramScan::More : DatagramScan::Remnant;
}

bool netlink_datagram_answers(const uint8_t *buf, size_t len, uint32_t seq, uint32_t port)
{
	size_t off = 0;
	uint32_t msg_len;
	uint16_t type;
	while (off < len && netlink_message_at(buf + off, len - off, &msg_len, &type)) {
		const struct nlmsghdr *nlh = message(buf + off);
		if (nlh->nlmsg_seq != seq || nlh->nlmsg_pid != port)
			return false;
		off += netlink_align(msg_len);
	}
	return true;
}
