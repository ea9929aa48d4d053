#include "names/udp_socket.h"

#include "names/name_query.h"
#include "observe/wait_readable.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

UdpSocket::UdpSocket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
}

UdpSocket::~UdpSocket()
{
	if (fd_ >= 0)
		close(fd_);
}

bool UdpSocket::send_to(in_addr addr, uint16_t port, const void *data, size_t len) const
{
	if (fd_ < 0)
		return false;
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(port);
	to.sin_addr = addr;
	return sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) ==
	       static_cast<ssize_t>(len);
}

ssize_t UdpSocket::receive(uint8_t *area, size_t area_len, sockaddr_in *from) const
{
	memset(area, 0, area_len);
	*from = sockaddr_in{};
	socklen_t from_len = sizeof *from;
	return recvfrom(fd_, area, area_len, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(from), &from_len);
}

bool ipv4_from_text(const char *text, in_addr *out)
{
	return text && inet_pton(AF_INET, text, out) == 1;
}

int query_by_halves(const QueryHalves &halves, const char *addr_text, NameBuffer &name, int timeout_ms)
{
	PendingQuery q;
	if (!halves.ask(addr_text, q) || wait_readable(q.sock.fd(), timeout_ms) != 0)
		return 0;
	return halves.answer(q, name);
}
