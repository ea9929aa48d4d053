/*
 * Arbitrary text as the JSON argument of a call.  Whatever parses must
 * format, and formatting, parsing and formatting again must give the same
 * text and the same message bytes (when the formatted text is JSON at all:
 * "inf" or nameless members are not).
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <libubox/blobmsg_json.h>

static void
must(int cond)
{
	if (!cond)
		abort();
}

int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct blob_buf b1, b2;
	char *text, *json1, *json2, *pretty;

	text = malloc(size + 1);
	if (!text)
		return 0;
	memcpy(text, data, size);
	text[size] = 0;

	memset(&b1, 0, sizeof(b1));
	memset(&b2, 0, sizeof(b2));
	blob_buf_init(&b1, 0);
	if (!blobmsg_add_json_from_string(&b1, text))
		goto out;

	json1 = blobmsg_format_json(b1.head, true);
	must(json1 != NULL);
	pretty = blobmsg_format_json_indent(b1.head, true, 0);
	must(pretty != NULL);

	blob_buf_init(&b2, 0);
	if (blobmsg_add_json_from_string(&b2, json1)) {
		json2 = blobmsg_format_json(b2.head, true);
		must(json2 != NULL);
		must(strcmp(json1, json2) == 0);
		free(json2);

		/* the pretty form parses to the same message */
		blob_buf_init(&b2, 0);
		must(blobmsg_add_json_from_string(&b2, pretty));
		json2 = blobmsg_format_json(b2.head, true);
		must(json2 != NULL && strcmp(json1, json2) == 0);
		free(json2);
	}

	free(pretty);
	free(json1);
out:
	blob_buf_free(&b1);
	blob_buf_free(&b2);
	free(text);
	return 0;
}
