// SPDX-License-Identifier: GPL-2.0
/* Port name lists: /proc write parsing and exact matching of a port name. */
#include "bridge_logic.h"

long port_list_store(char *dst, size_t cap, const char *text, size_t count)
{
	size_t len = count;

	if (len && text[len - 1] == '\n')
		len--;
	if (!cap || len > cap - 1)
		return -EINVAL;
	/* A NUL inside the text would silently hide the names behind it. */
	if (memchr(text, '\0', len))
		return -EINVAL;
	memcpy(dst, text, len);
	dst[len] = '\0';
	return (long)count;
}

bool port_list_has(const char *list, const char *name)
{
	size_t nlen = strlen(name);
	const char *p = list;

	if (!nlen)
		return false;
	while (*p) {
		const char *end = strchr(p, ' ');
		size_t flen = end ? (size_t)(end - p) : strlen(p);

		if (flen == nlen && !memcmp(p, name, nlen))
			return true;
		if (!end)
			break;
		p = end + 1;
	}
	return false;
}
