/*
 * Driver of bench/ubus_read: how long the client library takes to read a
 * burst of small messages that arrive in one piece (replies nobody waits
 * for, dropped after matching). Prints one line per burst size:
 *   messages=<n> bytes=<n> ms=<median of 5>
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <libubus.h>

#include "ubus_internal.h"

static double now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int cmp_double(const void *a, const void *b)
{
	double x = *(const double *)a, y = *(const double *)b;

	return (x > y) - (x < y);
}

/* One burst of n twelve-byte DATA messages, read to the end; the time taken. */
static double burst(size_t n)
{
	static const unsigned char hello[] = { 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4 };
	static const unsigned char data[] = { 0, UBUS_MSG_DATA, 0, 9, 0, 0, 0, 0, 0, 0, 0, 4 };
	struct ubus_context ctx;
	unsigned char *bytes = malloc(n * sizeof(data));
	int fds[2], size = 4 << 20;
	double start, took;

	if (!bytes || socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
		abort();
	setsockopt(fds[1], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size));
	for (size_t i = 0; i < n; i++)
		memcpy(bytes + i * sizeof(data), data, sizeof(data));
	if (write(fds[1], hello, sizeof(hello)) != sizeof(hello) || ubus_connect_fd(&ctx, fds[0]) != 0)
		abort();
	if (write(fds[1], bytes, n * sizeof(data)) != (ssize_t)(n * sizeof(data)))
		abort();
	close(fds[1]);
	start = now_ms();
	while (!ctx.rx_eof)
		ubus_handle_event(&ctx);
	took = now_ms() - start;
	ubus_shutdown(&ctx);
	free(bytes);
	return took;
}

int main(void)
{
	static const size_t sizes[] = { 1000, 5461, 20000, 80000 };

	for (size_t s = 0; s < sizeof(sizes) / sizeof(sizes[0]); s++) {
		double runs[5];

		for (int i = 0; i < 5; i++)
			runs[i] = burst(sizes[s]);
		qsort(runs, 5, sizeof(runs[0]), cmp_double);
		printf("messages=%zu bytes=%zu ms=%.3f\n", sizes[s], sizes[s] * 12, runs[2]);
	}
	return 0;
}
