/* Config file syntax: tokenizer, parser and writer. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "uci_internal.h"

/* ---------------------------------------------------------------- tokenizer */

struct uci_strbuf {
	/* NULL until the first byte is put, by which tok_word recognises a word that got no bytes;
	   NUL-terminated after each put. */
	char *data;
	size_t len;
	size_t cap;
};

static bool strbuf_put(struct uci_strbuf *b, char c)
{
	/* Room is needed for c and the terminator. With cap 32 and len 31 the NUL would land at index
	   32, so the buffer doubles to 64 first. */
	if (b->len + 1 >= b->cap) {
		size_t cap = b->cap ? b->cap * 2 : 32;
		char *data = realloc(b->data, cap);
		if (!data)
			return false;
		b->data = data;
		b->cap = cap;
	}
	b->data[b->len++] = c;
	b->data[b->len] = '\0';
	return true;
}

void uci_tokenizer_init(struct uci_tokenizer *t, const char *buf, size_t len)
{
	memset(t, 0, sizeof(*t));
	t->buf = buf;
	t->len = len;
	t->line = 1;
}

static void tok_clear_words(struct uci_tokenizer *t)
{
	/* Frees the texts but keeps the array, so the next command reuses its capacity. */
	for (int i = 0; i < t->n_words; i++)
		free(t->words[i].text);
	t->n_words = 0;
}

void uci_tokenizer_free(struct uci_tokenizer *t)
{
	tok_clear_words(t);
	free(t->words);
	t->words = NULL;
	t->cap_words = 0;
}

static bool tok_is_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\r';
}

/* Call this once pos is past the newline: line_start is taken from pos, and error columns are
   computed as pos minus line_start. */
static void tok_newline(struct uci_tokenizer *t)
{
	t->line++;
	t->line_start = t->pos;
}

/* Skips to the end of the line, leaving the newline for the caller. */
static void tok_skip_line(struct uci_tokenizer *t)
{
	while (t->pos < t->len && t->buf[t->pos] != '\n')
		t->pos++;
}

/* A backslash followed by a line end (LF or CRLF) joins the lines. */
static size_t tok_continuation(const struct uci_tokenizer *t)
{
	/* Expects pos on the backslash and does not move it. The result is the number of bytes to
	   skip, backslash included: 2 for LF, 3 for CRLF, 0 when the line is not continued. */
	size_t p = t->pos + 1;

	if (p < t->len && t->buf[p] == '\r')
		p++;
	if (p < t->len && t->buf[p] == '\n')
		return p + 1 - t->pos;
	return 0;
}

/* Appends one byte of a word, counting the lines it spans. */
static bool tok_put(struct uci_tokenizer *t, struct uci_strbuf *w, char c)
{
	if (!strbuf_put(w, c)) {
		t->error = "out of memory";
		return false;
	}
	if (c == '\n')
		tok_newline(t);
	return true;
}

static bool tok_single_quoted(struct uci_tokenizer *t, struct uci_strbuf *w)
{
	t->pos++;
	for (;;) {
		if (t->pos >= t->len) {
			t->error = "unterminated '";
			return false;
		}
		/* Inside single quotes a backslash is an ordinary byte and a newline becomes part of the
		   word; the closing quote is the one byte with a meaning. */
		char c = t->buf[t->pos++];
		if (c == '\'')
			return true;
		if (!tok_put(t, w, c))
			return false;
	}
}

static bool tok_double_quoted(struct uci_tokenizer *t, struct uci_strbuf *w)
{
	t->pos++;
	for (;;) {
		if (t->pos >= t->len) {
			t->error = "unterminated \"";
			return false;
		}
		char c = t->buf[t->pos];
		if (c == '"') {
			t->pos++;
			return true;
		}
		if (c == '\\') {
			size_t skip = tok_continuation(t);
			if (skip) {
				t->pos += skip;
				tok_newline(t);
				continue;
			}
			/* A backslash as the very last byte has nothing to escape. Stepping over it lets the
			   top of the loop report the unterminated quote. */
			if (t->pos + 1 >= t->len) {
				t->pos++;
				continue;
			}
			/* The escaped byte is taken as it stands, with no control codes: a backslash followed
			   by n yields the letter n. */
			c = t->buf[t->pos + 1];
			t->pos += 2;
		} else {
			t->pos++;
		}
		if (!tok_put(t, w, c))
			return false;
	}
}

/* Reads one word made of unquoted, '...' and "..." pieces. An unquoted '#'
 * or ';' ends the word and throws away the rest of the line. */
static bool tok_word(struct uci_tokenizer *t, struct uci_strbuf *w)
{
	while (t->pos < t->len) {
		char c = t->buf[t->pos];

		if (tok_is_blank(c) || c == '\n')
			break;
		if (c == '#' || c == ';') {
			tok_skip_line(t);
			break;
		}
		if (c == '\'') {
			if (!tok_single_quoted(t, w))
				return false;
			/* A closing quote does not end the word, so adjoining pieces are joined: ab'c d'"e"
			   becomes the single word "abc de". */
			continue;
		}
		if (c == '"') {
			if (!tok_double_quoted(t, w))
				return false;
			continue;
		}
		if (c == '\\') {
			size_t skip = tok_continuation(t);
			if (skip) {
				t->pos += skip;
				tok_newline(t);
				continue;
			}
			t->pos++;
			if (t->pos >= t->len)
				break;
			c = t->buf[t->pos];
		}
		/* c cannot be a newline here: a bare one ended the loop and an escaped one was taken as a
		   continuation. That is why strbuf_put is enough and no line has to be counted. */
		if (!strbuf_put(w, c)) {
			t->error = "out of memory";
			return false;
		}
		t->pos++;
	}
	/* a word of empty quotes is still a word */
	if (!w->data && !strbuf_put(w, '\0')) {
		t->error = "out of memory";
		return false;
	}
	/* Takes back the zero byte put in for an empty word, leaving len 0 and a text of "" rather
	   than NULL. */
	if (w->len && w->data[w->len - 1] == '\0')
		w->len--;
	return true;
}

/* On success the word list owns text and tok_clear_words frees it; on failure it stays with the
   caller, which must free it. The position stored is the one reached after reading the word, for
   use in error messages. */
static bool tok_push_word(struct uci_tokenizer *t, char *text)
{
	if (t->n_words == t->cap_words) {
		int cap = t->cap_words ? t->cap_words * 2 : 8;
		struct uci_word *words = realloc(t->words, (size_t)cap * sizeof(*words));
		if (!words)
			return false;
		t->words = words;
		t->cap_words = cap;
	}
	t->words[t->n_words].text = text;
	t->words[t->n_words].end_line = t->line;
	t->words[t->n_words].end_byte = (int)(t->pos - t->line_start);
	t->n_words++;
	return true;
}

/* Collects the words of one command. Returns 1 with at least one word, 0 at the end of the text
   and -1 with t->error set. The words live until the next call, which frees them first, so
   whatever must last has to be copied. */
int uci_tokenizer_next(struct uci_tokenizer *t)
{
	tok_clear_words(t);
	for (;;) {
		while (t->pos < t->len && tok_is_blank(t->buf[t->pos]))
			t->pos++;
		/* A last line without a newline is still a command; the call after it clears the words and
		   returns 0. */
		if (t->pos >= t->len)
			return t->n_words > 0;
		char c = t->buf[t->pos];
		if (c == '\n') {
			t->pos++;
			tok_newline(t);
			if (t->n_words)
				return 1;
			continue;
		}
		/* The newline is left in place, so a comment after some words does not swallow the end of
		   their command. */
		if (c == '#') {
			tok_skip_line(t);
			continue;
		}
		if (c == '\\' && tok_continuation(t)) {
			/* a line continued between two words */
			t->pos += tok_continuation(t);
			tok_newline(t);
			continue;
		}
		if (c == ';') {
			/* standing apart, it separates two commands on one line */
			t->pos++;
			if (t->n_words)
				return 1;
			continue;
		}
		struct uci_strbuf w = { 0 };
		if (!tok_word(t, &w) || !tok_push_word(t, w.data)) {
			free(w.data);
			if (!t->error)
				t->error = "out of memory";
			return -1;
		}
	}
}

/* ------------------------------------------------------------------- parser */

struct uci_parser {
	struct uci_context *ctx;
	struct uci_package *p;
	struct uci_section *section;
	struct uci_tokenizer tok;
};

static bool word_is(const char *w, const char *full, const char *abbrev)
{
	return !strcmp(w, full) || !strcmp(w, abbrev);
}

/* word is an index into the current words and must be below n_words, which is why callers fall
   back to a lower index when the word they want is absent. */
static int parser_fail(struct uci_parser *ps, const char *reason, int word)
{
	const struct uci_word *w = &ps->tok.words[word];

	return uci_fail_parse(ps->ctx, reason, w->end_line, w->end_byte);
}

static int parse_config(struct uci_parser *ps)
{
	struct uci_word *w = ps->tok.words;
	int n = ps->tok.n_words;
	struct uci_section *s;

	if (n < 2 || !w[1].text[0])
		return parser_fail(ps, "missing section type", n - 1);
	if (n > 3)
		return parser_fail(ps, "too many arguments", 3);
	if (!uci_valid_type(w[1].text))
		return parser_fail(ps, "invalid character in type field", 1);
	if (n == 3) {
		if (!uci_valid_name(w[2].text))
			return parser_fail(ps, "invalid character in name field", 2);
		s = uci_to_section(uci_find_element(&ps->p->sections, w[2].text));
		/* A repeated name reopens the section, so options that follow are added to those it has.
		   Outside strict mode a different type is accepted too, but the section keeps its first
		   one. */
		if (s) {
			if (strcmp(s->type, w[1].text) && (ps->ctx->flags & UCI_FLAG_STRICT))
				return parser_fail(ps,
					"section of different type overwrites prior section with same name", 2);
			ps->section = s;
			return UCI_OK;
		}
	}
	s = uci_section_new(ps->p, w[1].text, n == 3 ? w[2].text : NULL);
	if (!s)
		return uci_fail(ps->ctx, UCI_ERR_MEM);
	ps->section = s;
	return UCI_OK;
}

static int parse_option(struct uci_parser *ps, bool is_list)
{
	struct uci_word *w = ps->tok.words;
	int n = ps->tok.n_words;
	struct uci_option *o;
	const char *value;

	if (!ps->section)
		return parser_fail(ps, "option/list command found before the first section", 0);
	if (n > 3)
		return parser_fail(ps, "too many arguments", 3);
	if (n < 2 || !uci_valid_name(w[1].text))
		return parser_fail(ps, "invalid character in name field", n < 2 ? 0 : 1);
	value = n == 3 ? w[2].text : "";
	o = uci_to_option(uci_find_element(&ps->section->options, w[1].text));
	if (!*value) {
		/* an empty assignment creates nothing; for an option it removes the old one */
		if (o && !is_list)
			uci_option_free(o);
		return UCI_OK;
	}
	if (!is_list) {
		/* The last assignment wins. The old option is freed whatever its type, so an "option" line
		   also replaces a list of that name. */
		if (o)
			uci_option_free(o);
		if (!uci_option_new_string(ps->section, w[1].text, value))
			return uci_fail(ps->ctx, UCI_ERR_MEM);
		return UCI_OK;
	}
	if (!o) {
		o = uci_option_new_string(ps->section, w[1].text, value);
		if (!o)
			return uci_fail(ps->ctx, UCI_ERR_MEM);
		if (uci_option_make_list(o) != UCI_OK)
			return uci_fail(ps->ctx, UCI_ERR_MEM);
		return UCI_OK;
	}
	/* A plain option met by a "list" line is converted first and keeps its value as an item:
	   "option x a" followed by "list x b" gives a, b. */
	if (uci_option_make_list(o) != UCI_OK || uci_option_append_item(o, value) != UCI_OK)
		return uci_fail(ps->ctx, UCI_ERR_MEM);
	return UCI_OK;
}

static int parse_command(struct uci_parser *ps)
{
	const char *kw = ps->tok.words[0].text;

	if (word_is(kw, "package", "p")) {
		if (ps->tok.n_words > 2)
			return parser_fail(ps, "too many arguments", 2);
		if (ps->tok.n_words < 2 || !uci_valid_type(ps->tok.words[1].text))
			return parser_fail(ps, "invalid package name", ps->tok.n_words - 1);
		return UCI_OK; /* the package is named after its file */
	}
	if (word_is(kw, "config", "c"))
		return parse_config(ps);
	if (word_is(kw, "option", "o"))
		return parse_option(ps, false);
	if (word_is(kw, "list", "l"))
		return parse_option(ps, true);
	return parser_fail(ps, "invalid command", 0);
}

int uci_parse_text(struct uci_context *ctx, struct uci_package *p, const char *buf, size_t len)
{
	struct uci_parser ps = { .ctx = ctx, .p = p };
	int ret = UCI_OK;

	uci_tokenizer_init(&ps.tok, buf, len);
	for (;;) {
		int r = uci_tokenizer_next(&ps.tok);
		if (r == 0)
			break;
		/* A tokenizer error ends parsing in both modes, unlike a bad command, because there is no
		   complete command to drop and resume after. */
		if (r < 0) {
			ret = uci_fail_parse(ctx, ps.tok.error, ps.tok.line,
					     (int)(ps.tok.pos - ps.tok.line_start));
			break;
		}
		ret = parse_command(&ps);
		/* Just syntax errors are forgiven. Other failures, such as running out of memory, still
		   end the parse in non-strict mode. */
		if (ret == UCI_ERR_PARSE && !(ctx->flags & UCI_FLAG_STRICT)) {
			/* non-strict: drop the bad command, keep going */
			ret = UCI_OK;
			continue;
		}
		if (ret != UCI_OK)
			break;
	}
	uci_tokenizer_free(&ps.tok);
	if (ret == UCI_OK)
		return uci_ok(ctx);
	return ret;
}

/* The new package is not linked into ctx->root here; uci_import does that itself once parsing has
   succeeded. On failure the package is freed and *out is left untouched. */
int uci_parse_package(struct uci_context *ctx, const char *name, const char *buf, size_t len,
		      struct uci_package **out)
{
	struct uci_package *p = uci_package_new(ctx, name);
	int ret;

	if (!p)
		return uci_fail(ctx, UCI_ERR_MEM);
	ret = uci_parse_text(ctx, p, buf, len);
	if (ret != UCI_OK) {
		uci_package_free(p);
		return ret;
	}
	*out = p;
	return UCI_OK;
}

int uci_import(struct uci_context *ctx, FILE *stream, const char *name,
	       struct uci_package **package, bool single)
{
	struct uci_package *p;
	char *buf = NULL;
	size_t len = 0, cap = 0;
	int ret;

	(void)single;
	if (!ctx)
		return UCI_ERR_INVAL;
	if (!stream || !name || !uci_valid_type(name))
		return uci_fail(ctx, UCI_ERR_INVAL);
	if (uci_find_element(&ctx->root, name))
		return uci_fail(ctx, UCI_ERR_DUPLICATE);
	for (;;) {
		/* Keeps at least 4096 bytes free, so fread is never asked for zero bytes and a return of 0
		   means end or error. The first pass allocates 65536 bytes; once those are full, cap grows
		   to 131072. */
		if (len + 4096 > cap) {
			char *nbuf = realloc(buf, cap + 65536);
			if (!nbuf) {
				free(buf);
				return uci_fail(ctx, UCI_ERR_MEM);
			}
			buf = nbuf;
			cap += 65536;
		}
		size_t n = fread(buf + len, 1, cap - len, stream);
		len += n;
		if (n == 0)
			break;
	}
	if (ferror(stream)) {
		free(buf);
		return uci_fail(ctx, UCI_ERR_IO);
	}
	ret = uci_parse_package(ctx, name, buf, len, &p);
	/* The text can go now, since the tokenizer copied each word out of it. */
	free(buf);
	if (ret != UCI_OK)
		return ret;
	uci_list_add(&ctx->root, &p->e.list);
	if (package)
		*package = p;
	return uci_ok(ctx);
}

/* ------------------------------------------------------------------- writer */

/* Single-quoted, with ' written as '\'' so that any byte string reads back. */
void uci_write_quoted(FILE *f, const char *s)
{
	fputc('\'', f);
	for (; *s; s++) {
		/* The quote is closed, an escaped quote is added and a new one opened: it's is written as
		   'it'\''s', which tok_word joins back into one word. */
		if (*s == '\'')
			fputs("'\\''", f);
		else
			fputc(*s, f);
	}
	fputc('\'', f);
}

/* Types and package names go out bare, as usual; one holding a character that
 * the tokenizer would take as syntax is quoted so that the file keeps its
 * structure. */
void uci_write_word(FILE *f, const char *word)
{
	if (strpbrk(word, "'\"\\#;"))
		uci_write_quoted(f, word);
	else
		fputs(word, f);
}

int uci_export(struct uci_context *ctx, FILE *stream, struct uci_package *package, bool header)
{
	struct uci_element *se, *oe, *ie;

	if (!ctx)
		return UCI_ERR_INVAL;
	if (!stream || !package)
		return uci_fail(ctx, UCI_ERR_INVAL);
	if (header)
		fprintf(stream, "package %s\n", package->e.name);
	uci_foreach_element(&package->sections, se) {
		struct uci_section *s = uci_to_section(se);

		fputs("\nconfig ", stream);
		uci_write_word(stream, s->type);
		/* Anonymous sections go out without their name unless UCI_FLAG_EXPORT_NAME asks for it, so
		   reading the file back makes them anonymous again. */
		if (!s->anonymous || (ctx->flags & UCI_FLAG_EXPORT_NAME))
			fprintf(stream, " '%s'", s->e.name);
		fputc('\n', stream);
		uci_foreach_element(&s->options, oe) {
			struct uci_option *o = uci_to_option(oe);

			if (o->type == UCI_TYPE_STRING) {
				fprintf(stream, "\toption %s ", o->e.name);
				uci_write_quoted(stream, o->v.string);
				fputc('\n', stream);
				continue;
			}
			/* Each item gets its own line, which parse_option gathers into one list again, in the
			   same order. */
			uci_foreach_element(&o->v.list, ie) {
				fprintf(stream, "\tlist %s ", o->e.name);
				uci_write_quoted(stream, ie->name);
				fputc('\n', stream);
			}
		}
	}
	fputc('\n', stream);
	/* The stream's error flag stays set once a write has failed, so one test here covers the
	   unchecked writes above. */
	if (ferror(stream))
		return uci_fail(ctx, UCI_ERR_IO);
	return uci_ok(ctx);
}
