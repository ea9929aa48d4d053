// Files the daemon reads but others write (the lease file, the lease hook file):
// a FIFO or a device at such a path must neither block a cycle nor feed it
// without end.
#pragma once

#include <cstddef>

inline constexpr int REGULAR_FILE_MISSING = -1;  // cannot be opened
inline constexpr int REGULAR_FILE_OTHER = -2;    // opened, but not a regular file

// A descriptor for reading, opened without blocking; REGULAR_FILE_MISSING or
// REGULAR_FILE_OTHER (nothing left open) otherwise.
int regular_file_open(const char *path);

// Reads up to size bytes, retrying short reads and interruptions. The count read
// (less than size only at the end of the file), or -1 on a read error.
long regular_file_read(int fd, char *buf, size_t size);
