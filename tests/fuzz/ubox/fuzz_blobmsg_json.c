/*
 * JSON <-> blobmsg round trips.
 *
 * Even first byte: the rest is JSON text, as given to "ubus call".  Odd:
 * the rest is a small program that builds a message (so that the formatter
 * sees every type, name and nesting, which random text rarely reaches).
 * Either way the message is formatted, and when that text parses again
 * (it does not for "inf", "nan", nameless table members or nesting beyond
 * json-c's depth limit) formatting the result must give the same text;
 * the pretty form must parse to the same message too.  JSON text is also
 * read from a file (blobmsg_add_json_from_file), which must give what the
 * text gives.
 */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <libubox/blobmsg_json.h>

#define MAX_OPEN 40

struct input {
	const uint8_t *p;
	size_t left;
};

static void
must(int cond)
{
	if (!cond)
		abort();
}

static uint8_t
take_u8(struct input *in)
{
	if (!in->left)
		return 0;
	in->left--;
	return *in->p++;
}

static uint64_t
take_u64(struct input *in)
{
	uint64_t v = 0;
	int i;

	for (i = 0; i < 8; i++)
		v = (v << 8) | take_u8(in);
	return v;
}

/* A short text from the input; 'unique' keeps table member names apart. */
static void
take_text(struct input *in, char *buf, size_t size, unsigned int unique)
{
	size_t len = take_u8(in) % 12, i;
	int n;

	for (i = 0; i < len && i + 1 < size; i++)
		buf[i] = (char) take_u8(in);
	buf[i] = 0;
	n = (int) strlen(buf);
	if (unique)
		snprintf(buf + n, size - (size_t) n, "#%u", unique);
}

static void
build(struct blob_buf *b, struct input *in)
{
	void *cookies[MAX_OPEN];
	int is_array[MAX_OPEN + 1] = { 0 };
	int depth = 0;
	unsigned int counter = 0;
	char name[48], text[48];
	union {
		uint64_t u;
		double d;
	} v;

	while (in->left) {
		uint8_t op = take_u8(in) % 10;

		take_text(in, name, sizeof(name), is_array[depth] ? 0 : ++counter);
		switch (op) {
		case 0:
			take_text(in, text, sizeof(text), 0);
			blobmsg_add_string(b, name, text);
			break;
		case 1:
			blobmsg_add_u8(b, name, take_u8(in));
			break;
		case 2:
			blobmsg_add_u16(b, name, (uint16_t) take_u64(in));
			break;
		case 3:
			blobmsg_add_u32(b, name, (uint32_t) take_u64(in));
			break;
		case 4:
			blobmsg_add_u64(b, name, take_u64(in));
			break;
		case 5:
			v.u = take_u64(in);
			blobmsg_add_double(b, name, v.d);
			break;
		case 6:
			blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, name, NULL, 0);
			break;
		case 7:
		case 8:
			if (depth == MAX_OPEN)
				break;
			cookies[depth] = op == 8 ? blobmsg_open_array(b, name) : blobmsg_open_table(b, name);
			must(cookies[depth] != NULL);
			is_array[++depth] = op == 8;
			break;
		case 9:
			if (depth > 0)
				blob_nest_end(b, cookies[--depth]);
			break;
		}
	}
	while (depth > 0)
		blob_nest_end(b, cookies[--depth]);
}

/* The same bytes read from a file: the same success and the same message. */
static void
check_from_file(const uint8_t *text, size_t len, bool parsed, struct blob_buf *expect)
{
	static int fd = -1;
	static char path[64];
	struct blob_buf b;
	bool ok;

	if (fd < 0) {
		fd = memfd_create("fuzz-json", MFD_CLOEXEC);
		must(fd >= 0);
		snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	}
	must(ftruncate(fd, 0) == 0 && pwrite(fd, text, len, 0) == (ssize_t) len);
	memset(&b, 0, sizeof(b));
	blob_buf_init(&b, 0);
	ok = blobmsg_add_json_from_file(&b, path);
	must(ok == parsed);
	if (ok)
		must(blob_raw_len(b.head) == blob_raw_len(expect->head) &&
		     !memcmp(b.head, expect->head, blob_raw_len(b.head)));
	blob_buf_free(&b);
}

int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct blob_buf b1, b2;
	struct input in = { data + 1, size ? size - 1 : 0 };
	char *text = NULL, *json1, *json2, *pretty;
	bool parsed;

	memset(&b1, 0, sizeof(b1));
	memset(&b2, 0, sizeof(b2));
	blob_buf_init(&b1, 0);

	if (size && (data[0] & 1)) {
		build(&b1, &in);
	} else {
		text = malloc(in.left + 1);
		if (!text)
			goto out;
		memcpy(text, in.p, in.left);
		text[in.left] = 0;
		parsed = blobmsg_add_json_from_string(&b1, text);
		check_from_file(in.p, in.left, parsed, &b1);
		if (!parsed)
			goto out;
	}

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
