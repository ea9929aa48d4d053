// A memory file holding one fuzz input, for the targets that feed a daemon's own
// file-reading loop: the path names the same file for every input of the run.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

inline const char *memory_file_with(const uint8_t *data, size_t size)
{
	static const int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
	static const std::string path = "/proc/self/fd/" + std::to_string(fd);
	if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
		abort();
	return path.c_str();
}
