/*
 * Allocates the first buffer, lets neigh_dump fill and grow it, and logs a second message on
 * failure.
 */
#include "observe/neigh_dump.h"

#include "core/diag.h"

int neigh_dump_fetch(HeapArray<uint8_t> &buf)
{
	if (!buf.allocate(NEIGH_DUMP_FIRST_SIZE)) {
		diag_write("lanclientd: neigh buff malloc failed.\n");
		return -1;
	}
	int len = neigh_dump(buf);
	if (len < 0) {
		diag_write("lanclientd: get neigh failed.\n");
		return -1;
	}
	return len;
}
