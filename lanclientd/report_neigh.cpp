/*
 * Splits one bounded text at its first space into a MAC and an IPv4 address, and writes the
 * outputs only when both parts parse.
 */
#include "report_neigh.h"

#include "core/text_copy.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

bool report_neigh_parse(const char *text, uint8_t mac[6], uint32_t *ip)
{
	// Bounded copy: the caller's text may be of any length.
	char work[REPORT_NEIGH_TEXT_MAX + 1];
	copy_text(work, sizeof work, text);
	char *space = strchr(work, ' ');
	if (!space)
		return false;
	*space = '\0';
	const char *addr_text = space + 1;
	while (*addr_text == ' ')
		addr_text++;
	unsigned b[6];
	if (sscanf(work, "%02x:%02x:%02x:%02x:%02x:%02x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
		return false;
	// inet_aton stores network byte order, so the caller receives ip in that order.
	struct in_addr a;
	if (inet_aton(addr_text, &a) == 0 || a.s_addr == 0)
		return false;
	for (int i = 0; i < 6; i++)
		mac[i] = static_cast<uint8_t>(b[i]);
	*ip = a.s_addr;
	return true;
}
