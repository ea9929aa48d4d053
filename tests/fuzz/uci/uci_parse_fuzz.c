/*
 * The config parser over arbitrary bytes. Whatever parses must write out in a
 * form that parses again to the same tree: writing that tree once more gives
 * the very same bytes.
 */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <uci.h>

/* Parses len bytes as package "fuzz" in a fresh context and writes it out. */
static int parse_and_write(const char *data, size_t len, char **out, size_t *out_len)
{
	struct uci_context *ctx = uci_alloc_context();
	struct uci_package *p = NULL;
	FILE *in, *mem;
	int ret;

	if (!ctx)
		abort();
	in = fmemopen((void *)data, len, "r");
	if (!in)
		abort();
	ret = uci_import(ctx, in, "fuzz", &p, true);
	fclose(in);
	if (ret == UCI_OK) {
		mem = open_memstream(out, out_len);
		if (!mem || uci_export(ctx, mem, p, false) != UCI_OK)
			abort();
		fclose(mem);
	} else {
		/* a failed parse must explain itself */
		char *msg = NULL;
		uci_get_errorstr(ctx, &msg, "fuzz");
		if (!msg || (ret == UCI_ERR_PARSE && !strstr(msg, " at line ")))
			abort();
		free(msg);
	}
	uci_free_context(ctx);
	return ret;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	char *first = NULL, *second = NULL;
	size_t first_len = 0, second_len = 0;

	if (size == 0)
		return 0;
	if (parse_and_write((const char *)data, size, &first, &first_len) != UCI_OK)
		return 0;
	if (parse_and_write(first, first_len, &second, &second_len) != UCI_OK)
		abort(); /* the writer produced something the parser rejects */
	if (first_len != second_len || memcmp(first, second, first_len))
		abort(); /* the tree changed on the way through the file */
	free(first);
	free(second);
	return 0;
}
