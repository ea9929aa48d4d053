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
	// One question and its answer: sends the request, waits up to timeout_ms for a
	// datagram and receives it into the zeroed area, with its sender in *from.
	// The number of bytes received; 0 or less when any step failed.
	ssize_t ask(in_addr addr, uint16_t port, const void *request, size_t request_len, int timeout_ms,
		    uint8_t *area, size_t area_len, sockaddr_in *from) const;

private:
	int fd_;
};

// Parses a dotted quad; false for anything else.
bool ipv4_from_text(const char *text, in_addr *out);
