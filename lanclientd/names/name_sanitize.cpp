/*
 * Replaces unprintable bytes in place, one for one, so the text keeps its length.
 */
#include "names/name_sanitize.h"

int name_sanitize(char *text)
{
	if (!text || !text[0])
		return 0;
	for (unsigned char *p = reinterpret_cast<unsigned char *>(text); *p; p++) {
		if (*p < 32 || *p > 126)
			*p = '^';
	}
	return 1;
}
