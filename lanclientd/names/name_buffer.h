#pragma once

#include <cstddef>

// The heap buffer a name query fills: it grows to fit the name it is given and
// is always NUL-terminated once anything was stored. Owns its memory.
class NameBuffer {
public:
	NameBuffer() = default;
	~NameBuffer();
	NameBuffer(const NameBuffer &) = delete;
	NameBuffer &operator=(const NameBuffer &) = delete;

	// A zeroed buffer of `size` bytes; false (buffer unchanged) when out of memory.
	bool allocate(size_t size);
	// Copies `len` bytes and a NUL, enlarging the buffer when needed; false
	// (content unchanged) when out of memory.
	bool assign(const char *bytes, size_t len);

	char *text() { return data_; }
	const char *text() const { return data_; }
	size_t size() const { return size_; }

private:
	char *data_ = nullptr;
	size_t size_ = 0;
};
