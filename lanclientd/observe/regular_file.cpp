/*
 * Opens a path for reading only if it leads to a regular file, and reads it up to a size limit.
 * The type is checked on the open descriptor, not on the path, so the file tested is the file
 * read.
 */
#include "observe/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int regular_file_open(const char *path)
{
	// Non-blocking: opening a FIFO without a writer would otherwise wait for one.
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	if (fd < 0)
		return REGULAR_FILE_MISSING;
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		close(fd);
		return REGULAR_FILE_OTHER;
	}
	return fd;
}

long regular_file_read(int fd, char *buf, size_t size)
{
	size_t got = 0;
	while (got < size) {
		ssize_t n = read(fd, buf + got, size - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -1;
		if (n == 0)
			break;
		got += static_cast<size_t>(n);
	}
	return static_cast<long>(got);
}
