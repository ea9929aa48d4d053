#include "observe/wait_readable.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>

int wait_readable(int fd, int timeout_ms)
{
	int flags = fcntl(fd, F_GETFL);
	if (flags < 0 || (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0))
		return -1;
	// poll rather than select: a descriptor above FD_SETSIZE must not overrun an fd_set.
	struct pollfd p = {fd, POLLIN, 0};
	for (;;) {
		int r = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
		if (r >= 0)
			return 0;
		if (errno != EINTR)
			return -1;
	}
}
