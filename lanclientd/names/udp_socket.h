#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// An IPv4 datagram socket closed on every path out of a query.
class UdpSocket {
public:
	UdpSocket();
	~UdpSocket();
	UdpSocket(const UdpSocket &) = delete;
	UdpSocket &operator=(const UdpSocket &) = delete;

	int fd() const { return fd_; }
	bool valid() const { return fd_ >= 0; }
	// Sends one whole datagram; false when the socket is not open or the send failed.
	bool send_to(in_addr addr, uint16_t port, const void *data, size_t len) const;
	// Receives one datagram without waiting into the zeroed area, its sender in
	// *from: the number of bytes, 0 or less when none could be read.
	ssize_t receive(uint8_t *area, size_t area_len, sockaddr_in *from) const;

private:
	int fd_;
};

// Parses a dotted quad; false for anything else.
bool ipv4_from_text(const char *text, in_addr *out);
