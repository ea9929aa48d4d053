// Reading the kernel's neighbour dump: consecutive netlink messages as neigh_dump
// stored them. Every length is checked against what remains, so a truncated or
// crafted buffer is never read beyond its end. Messages start at the buffer's start
// and at NLMSG_ALIGN steps from it, so a malloc'ed buffer keeps them aligned.
#pragma once

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

inline constexpr size_t NLMSG_HEADER_LEN = NLMSG_HDRLEN;
inline constexpr size_t NEIGH_HEADER_END = NLMSG_LENGTH(sizeof(struct ndmsg));
inline constexpr uint16_t NETLINK_MSG_ERROR = NLMSG_ERROR;
inline constexpr uint16_t NETLINK_MSG_DONE = NLMSG_DONE;
inline constexpr uint8_t NEIGH_FAMILY_IPV4 = AF_INET;
inline constexpr uint16_t NEIGH_STATE_FAILED = NUD_FAILED;
inline constexpr uint16_t NEIGH_STATE_NOARP = NUD_NOARP;
inline constexpr uint16_t NEIGH_ATTR_DST = NDA_DST;
inline constexpr uint16_t NEIGH_ATTR_LLADDR = NDA_LLADDR;

struct NeighRecord {
	uint8_t family;
	int32_t ifindex;
	uint16_t state;
	bool has_dst;     // a destination of at least 4 bytes
	uint32_t dst;     // as on the wire: network byte order
	bool has_lladdr;  // a link-layer address of at least 6 bytes
	uint8_t lladdr[6];
};

// One message: length and type, or false when fewer than 16 bytes remain or the
// length field is below 16 or beyond the remaining bytes.
bool netlink_message_at(const uint8_t *buf, size_t remaining, uint32_t *len, uint16_t *type);
inline size_t netlink_align(size_t len) { return NLMSG_ALIGN(len); }

// Decodes a neighbour message of at least 28 bytes and its attributes.
bool neigh_record_parse(const uint8_t *msg, size_t msg_len, NeighRecord *out);

// Calls visit(const NeighRecord &) for every IPv4 neighbour message of the buffer,
// in order. The walk stops at the first malformed message.
template <typename Visit>
void neigh_for_each_ipv4(const uint8_t *buf, size_t len, Visit &&visit)
{
	size_t off = 0;
	uint32_t msg_len;
	uint16_t type;
	while (netlink_message_at(buf + off, len - off, &msg_len, &type)) {
		NeighRecord rec;
		if (neigh_record_parse(buf + off, msg_len, &rec) && rec.family == NEIGH_FAMILY_IPV4)
			visit(rec);
		size_t step = netlink_align(msg_len);
		if (step >= len - off)
			break;
		off += step;
	}
}

// What one received datagram tells the dump loop.
enum class DatagramScan { More, Done, Error, Remnant };
DatagramScan netlink_datagram_scan(const uint8_t *buf, size_t len);
// True when every message of the datagram answers the request of this sequence
// number sent from this port id; a datagram of anyone else's is not the dump.
bool netlink_datagram_answers(const uint8_t *buf, size_t len, uint32_t seq, uint32_t port);
