#pragma once

#include <unistd.h>

// A descriptor closed when it goes out of scope (-1: none).
struct UniqueFd {
	int fd;
	~UniqueFd()
	{
		if (fd >= 0)
			close(fd);
	}
};
