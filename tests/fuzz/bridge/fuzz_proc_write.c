// Fuzz target: arbitrary /proc write texts into the port lists of both
// modules (and languard's port tags from them) and into local_access_flag. Each text sits in a buffer of exactly
// its size and each list in a buffer of exactly its capacity, so any read or
// write beyond them is caught; a stored list must match its own names.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "languard_logic.h"
#include "portal_logic.h"

static void store_and_match(const uint8_t *d, size_t n, size_t cap)
{
	char *text = malloc(n ? n : 1), *list = malloc(cap), *copy, *name;
	long rc;

	memcpy(text, d, n);
	memcpy(list, "old", 4);
	rc = port_list_store(list, cap, text, n);
	if (rc < 0) {
		if (strcmp(list, "old"))
			abort(); /* a refused write changed the list */
	} else {
		if ((size_t)rc != n || strlen(list) >= cap)
			abort();
		/* Every name of the stored list matches itself. */
		copy = strdup(list);
		for (name = strtok(copy, " "); name; name = strtok(NULL, " "))
			if (!port_list_has(list, name))
				abort();
		free(copy);
		/* And the raw text as one name never crashes, whatever its length. */
		char *whole = malloc(n + 1);
		memcpy(whole, d, n);
		whole[n] = '\0';
		(void)port_list_has(list, whole);
		free(whole);
		/* As languard's lists, each name tags its port with both bits. */
		copy = strdup(list);
		for (name = strtok(copy, " "); name; name = strtok(NULL, " "))
			if (lg_port_tag(list, list, name) != (LG_TAG_DEVICE | LG_TAG_DENY_ALL) ||
			    lg_port_tag(list, "", name) != LG_TAG_DEVICE)
				abort();
		free(copy);
	}
	free(list);
	free(text);
}

int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n)
{
	char *text;
	int value = 12345, rc;

	store_and_match(d, n, PORTAL_LIST_CAP);
	store_and_match(d, n, LG_DEVICE_LIST_CAP);
	store_and_match(d, n, LG_DENY_ALL_CAP);

	text = malloc(n ? n : 1);
	memcpy(text, d, n);
	rc = lg_parse_flag(text, n, &value);
	if (rc && value != 12345)
		abort(); /* a refused value must leave the flag alone */
	if (rc != 0 && rc != -EINVAL && rc != -EPERM)
		abort();
	free(text);
	return 0;
}
