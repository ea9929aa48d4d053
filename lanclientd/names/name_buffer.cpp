/*
 * Manages one heap block and replaces it only once the new block exists, so a failed allocation
 * loses nothing.
 */
#include "names/name_buffer.h"

#include <cstdlib>
#include <cstring>

NameBuffer::~NameBuffer()
{
	free(data_);
}

bool NameBuffer::allocate(size_t size)
{
	char *fresh = static_cast<char *>(calloc(size ? size : 1, 1));
	if (!fresh)
		return false;
	free(data_);
	data_ = fresh;
	size_ = size ? size : 1;
	return true;
}

bool NameBuffer::assign(const char *bytes, size_t len)
{
	// The extra byte holds the NUL: 64 characters need 65 bytes.
	if (len + 1 > size_) {
		char *grown = static_cast<char *>(realloc(data_, len + 1));
		if (!grown)
			return false;
		data_ = grown;
		size_ = len + 1;
	}
	memcpy(data_, bytes, len);
	data_[len] = '\0';
	return true;
}
