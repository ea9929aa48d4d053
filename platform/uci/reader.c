/*
 * The word rules shared by config files, delta files and `uci batch`: the
 * input is read line by line into one buffer, and the words of a command
 * are cut out of it in place, exactly as the original parser does, so that
 * the same text gives the same words, and a broken text the same error at
 * the same line and byte.
 *
 * A quoted string or a backslash at the end of a line makes the next line
 * part of the same buffer: byte positions count from the start of the
 * command's first line. The line counter counts the lines read so far that
 * ended in a newline.
 */
#define _GNU_SOURCE
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "uci_internal.h"

void uci_reader_init(struct uci_reader *r, const char *buf, size_t len, FILE *stream)
{
	memset(r, 0, sizeof(*r));
	r->in = buf;
	r->in_len = len;
	r->stream = stream;
}

void uci_reader_free(struct uci_reader *r)
{
	free(r->buf);
	r->buf = NULL;
	r->size = r->filled = r->pos = 0;
}

bool uci_reader_at_end(const struct uci_reader *r)
{
	return r->at_end;
}

/* The next input byte, or -1 at the end. */
static int reader_getc(struct uci_reader *r)
{
	int c;

	if (r->stream) {
		c = getc(r->stream);
		if (c == EOF)
			r->at_end = true;
		return c == EOF ? -1 : c;
	}
	if (r->in_pos >= r->in_len) {
		r->at_end = true;
		return -1;
	}
	c = (unsigned char)r->in[r->in_pos++];
	if (r->in_pos >= r->in_len)
		r->at_end = true;
	return c;
}

static bool reader_reserve(struct uci_reader *r, size_t need)
{
	size_t size;
	char *buf;

	if (need < r->size)
		return true;
	size = r->size ? r->size : 256;
	while (size <= need)
		size *= 2;
	buf = realloc(r->buf, size);
	if (!buf)
		return false;
	r->buf = buf;
	r->size = size;
	return true;
}

bool uci_reader_getln(struct uci_reader *r, size_t offset)
{
	size_t at = offset;
	bool cut = false;
	int c;

	if (!reader_reserve(r, at + 1))
		return false;
	r->buf[at] = '\0';
	r->filled = at;
	for (;;) {
		c = reader_getc(r);
		if (c < 0)
			break;
		if (c == '\0')
			cut = true;	/* a NUL ends the line: the rest of it is ignored */
		if (!cut) {
			if (!reader_reserve(r, at + 2))
				return false;
			r->buf[at++] = (char)c;
		}
		if (c == '\n') {
			r->line++;
			break;
		}
	}
	r->buf[at] = '\0';
	r->filled = at;
	return true;
}

static inline char cur(const struct uci_reader *r)
{
	return r->buf[r->pos];
}

static int reader_fail(struct uci_reader *r, const char *reason)
{
	r->reason = reason;
	r->err = UCI_ERR_PARSE;
	return -1;
}

static int reader_nomem(struct uci_reader *r)
{
	r->reason = NULL;
	r->err = UCI_ERR_MEM;
	return -1;
}

void uci_reader_skip_whitespace(struct uci_reader *r)
{
	while (cur(r) && isspace((unsigned char)cur(r)))
		r->pos++;
}

/* After a backslash: false when it joined the next line (nothing to add). */
static int parse_backslash(struct uci_reader *r)
{
	r->pos++;
	if (!cur(r) || cur(r) == '\n' ||
	    (cur(r) == '\r' && r->buf[r->pos + 1] == '\n' && !r->buf[r->pos + 2])) {
		if (!uci_reader_getln(r, r->pos))
			return reader_nomem(r);
		return 0;
	}
	return 1;
}

static void addc(struct uci_reader *r, size_t *target)
{
	r->buf[(*target)++] = r->buf[r->pos++];
}

static int parse_double_quote(struct uci_reader *r, size_t *target)
{
	int ret;

	r->pos++;
	for (;;) {
		switch (cur(r)) {
		case '"':
			r->pos++;
			return 0;
		case '\0':
			/* the string goes on on the next line */
			if (!uci_reader_getln(r, r->pos))
				return reader_nomem(r);
			if (!cur(r))
				return reader_fail(r, "EOF with unterminated \"");
			break;
		case '\\':
			ret = parse_backslash(r);
			if (ret < 0)
				return ret;
			if (!ret)
				continue;
			/* fall through */
		default:
			addc(r, target);
			break;
		}
	}
}

static int parse_single_quote(struct uci_reader *r, size_t *target)
{
	r->pos++;
	for (;;) {
		switch (cur(r)) {
		case '\'':
			r->pos++;
			return 0;
		case '\0':
			if (!uci_reader_getln(r, r->pos))
				return reader_nomem(r);
			if (!cur(r))
				return reader_fail(r, "EOF with unterminated '");
			break;
		default:
			addc(r, target);
			break;
		}
	}
}

/*
 * One word: unquoted, '...' and "..." pieces side by side. An unquoted '#'
 * ends the word and the line; an unquoted ';' ends the word, and since the
 * word's terminator is written over it, the rest of the line too (a ';'
 * standing apart separates commands, see uci_reader_next_arg).
 */
static int parse_str(struct uci_reader *r, size_t *target)
{
	bool next = true;
	int ret;

	do {
		switch (cur(r)) {
		case '\'':
			if (parse_single_quote(r, target) < 0)
				return -1;
			break;
		case '"':
			if (parse_double_quote(r, target) < 0)
				return -1;
			break;
		case '#':
			r->buf[r->pos] = '\0';
			goto done;
		case '\0':
			goto done;
		case ';':
			next = false;
			goto done;
		case '\\':
			ret = parse_backslash(r);
			if (ret < 0)
				return ret;
			if (!ret)
				continue;
			/* fall through */
		default:
			addc(r, target);
			break;
		}
	} while (cur(r) && !isspace((unsigned char)cur(r)));
done:
	/* the blank after an unquoted word is where its terminator goes */
	if (cur(r) && next)
		r->pos++;
	r->buf[*target] = '\0';
	return 0;
}

/*
 * Package names: letters, digits, '_' and '-'; names: letters, digits and
 * '_'; types and other words: any printable non-blank byte.
 */
bool uci_reader_valid_str(const char *s, bool name, bool package)
{
	if (!*s)
		return false;
	for (; *s; s++) {
		unsigned char c = (unsigned char)*s;

		if (isalnum(c) || c == '_')
			continue;
		if (c == '-' && package)
			continue;
		if (name || c < 33 || c > 126)
			return false;
	}
	return true;
}

int uci_reader_next_arg(struct uci_reader *r, bool required, bool name, bool package, size_t *val)
{
	size_t target;

	uci_reader_skip_whitespace(r);
	*val = target = r->pos;
	if (cur(r) == ';') {
		r->buf[r->pos] = '\0';
		r->pos++;
	} else if (parse_str(r, &target) < 0) {
		return -1;
	}
	if (!r->buf[*val]) {
		if (required)
			return reader_fail(r, "insufficient arguments");
		return 0;
	}
	if (name && !uci_reader_valid_str(r->buf + *val, name, package))
		return reader_fail(r, package ? "invalid package name" :
					       "invalid character in name field");
	return 0;
}

int uci_reader_assert_eol(struct uci_reader *r, bool strict)
{
	size_t extra;

	uci_reader_skip_whitespace(r);
	if (uci_reader_next_arg(r, false, false, false, &extra) < 0)
		return -1;
	if (r->buf[extra] && strict)
		return reader_fail(r, "too many arguments");
	return 0;
}

int uci_reader_error(struct uci_context *ctx, const struct uci_reader *r)
{
	if (r->err == UCI_ERR_PARSE)
		return uci_fail_parse(ctx, r->reason, r->line, (int)r->pos);
	return uci_fail(ctx, r->err ? r->err : UCI_ERR_UNKNOWN);
}
