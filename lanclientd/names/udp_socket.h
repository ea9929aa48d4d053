#pragma once

#include <netinet/in.h>
#include <unistd.h>

// An IPv4 datagram socket closed on every path out of a query.
class UdpSocket {
public:
	UdpSocket();
	~UdpSocket();
	UdpSocket(const UdpSocket &) = delete;
	UdpSocket &operator=(const UdpSocket &) = delete;

	int fd() const { return fd_; }
	bool valid() const { return fd_ >= 0; }

private:
	int fd_;
};

// Parses a dotted quad; false for anything else.
bool ipv4_from_text(const char *text, in_addr *out);
