/*
 * Asks the kernel for its neighbour table through a new rtnetlink socket and gathers the raw reply
 * messages in the caller's buffer. One request goes out; datagrams then arrive in a separate area,
 * where they are filtered by sender, sequence number and port, scanned for their outcome, and
 * appended to the buffer until one carries NLMSG_DONE. Decoding the messages is left to the
 * functions that walk the buffer.
 */
#include "observe/neigh_dump.h"

#include "core/diag.h"
#include "core/unique_fd.h"
#include "observe/neigh_walk.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace {


constexpr size_t RECEIVE_AREA = 16384;

}  // namespace

int neigh_dump(HeapArray<uint8_t> &buf)
{
	UniqueFd sock{socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
	if (sock.fd < 0) {
		diag_write("lanclientd: netlink socket open error.\n");
		return -1;
	}
	// Port id 0 lets the kernel choose: the process id may already be taken by
	// another netlink socket of this process (the association list library's).
	struct sockaddr_nl local = {};
	local.nl_family = AF_NETLINK;
	bind(sock.fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local);

	struct {
		struct nlmsghdr hdr;
		struct ndmsg body;
	} req = {};
	static_assert(sizeof req == 28);
	// 16 bytes of header plus 12 of ndmsg give 28, which must equal the sum of the two iovec parts
	// sent below.
	req.hdr.nlmsg_len = sizeof req;
	req.hdr.nlmsg_type = RTM_GETNEIGH;
	req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH;
	// The kernel copies this number into its replies, and netlink_datagram_answers recognises them
	// by it.
	req.hdr.nlmsg_seq = static_cast<uint32_t>(time(nullptr));
	struct sockaddr_nl kernel = {};
	kernel.nl_family = AF_NETLINK;
	struct iovec iov[2] = {{&req.hdr, sizeof req.hdr}, {&req.body, sizeof req.body}};
	struct msghdr msg = {};
	msg.msg_name = &kernel;
	msg.msg_namelen = sizeof kernel;
	msg.msg_iov = iov;
	msg.msg_iovlen = 2;
	if (sendmsg(sock.fd, &msg, 0) < 0) {
		diag_write("lanclientd: netlink send error\n");
		return -1;
	}
	// The port the answers are addressed to (bound above, or at the send).
	socklen_t local_len = sizeof local;
	if (getsockname(sock.fd, reinterpret_cast<struct sockaddr *>(&local), &local_len) < 0) {
		diag_write("lanclientd: netlink socket open error.\n");
		return -1;
	}

	// Datagrams land here first, so a rejected one leaves no trace in buf.
	HeapArray<uint8_t> area;
	if (!area.allocate(RECEIVE_AREA)) {
		diag_write("lanclientd: out of memory!\n");
		return -1;
	}
	size_t total = 0;
	for (;;) {
		struct sockaddr_nl from = {};
		socklen_t from_len = sizeof from;
		ssize_t n = recvfrom(sock.fd, area.data(), RECEIVE_AREA, 0, reinterpret_cast<struct sockaddr *>(&from),
				     &from_len);
		if (n < 0) {
			diag_write("lanclientd: netlink receive error\n");
			return -1;
		}
		if (n == 0) {
			diag_write("lanclientd: EOF on netlink\n");
			return -1;
		}
		size_t len = static_cast<size_t>(n);
		// Only the kernel's answer to this request is the dump.
		if (from.nl_pid != 0 || !netlink_datagram_answers(area.data(), len, req.hdr.nlmsg_seq, local.nl_pid))
			continue;
		DatagramScan scan = netlink_datagram_scan(area.data(), len);
		if (scan == DatagramScan::Error) {
			diag_write("lanclientd: NLMSG_ERROR\n");
			return -1;
		}
		// Growth goes in whole steps: with a capacity of 16384, 16000 bytes stored and 4000
		// received, need is 20000 and cap becomes 24576. The resize must keep the bytes already
		// stored.
		size_t need = total + len;
		size_t cap = buf.capacity();
		while (need > cap)
			cap += NEIGH_DUMP_GROW_STEP;
		if (!buf.resize(cap)) {
			diag_write("lanclientd: out of memory!\n");
			return -1;
		}
		memcpy(buf.data() + total, area.data(), len);
		total = need;
		// Tested after the copy, so the returned length includes the datagram that holds
		// NLMSG_DONE.
		if (scan == DatagramScan::Done)
			return static_cast<int>(total);
		if (scan == DatagramScan::Remnant) {
			diag_write("lanclientd: Remnant of size.\n");
			return -1;
		}
	}
}
