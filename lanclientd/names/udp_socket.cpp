#include "names/udp_socket.h"

#include <arpa/inet.h>
#include <sys/socket.h>

UdpSocket::UdpSocket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
}

UdpSocket::~UdpSocket()
{
	if (fd_ >= 0)
		close(fd_);
}

bool ipv4_from_text(const char *text, in_addr *out)
{
	return text && inet_pton(AF_INET, text, out) == 1;
}
