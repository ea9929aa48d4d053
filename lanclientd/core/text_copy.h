#pragma once

#include <cstddef>
#include <cstring>

// Copies at most size-1 characters of src into dst and NUL-terminates it.
inline void copy_text(char *dst, size_t size, const char *src)
{
	if (size == 0)
		return;
	size_t n = src ? strnlen(src, size - 1) : 0;
	memcpy(dst, src ? src : "", n);
	dst[n] = '\0';
}
