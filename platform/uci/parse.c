/* Config file syntax: tokenizer, parser and writer. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "uci_internal.h"

/* ------------------------------------------------------------------- parser */

struct uci_parser {
	struct uci_context *ctx;
	struct uci_reader r;
	struct uci_package *package;	/* being filled */
	struct uci_section *section;	/* the last config command's */
	const char *name;		/* of the next package, when switching */
	bool single;			/* "package" lines are ignored */
	bool merge;			/* into a loaded package, recording deltas */
	struct uci_list done;		/* finished packages of a multi-package import */
};

static int parse_error(struct uci_parser *ps, const char *reason)
{
	ps->r.reason = reason;
	ps->r.err = UCI_ERR_PARSE;
	return -1;
}

static int parse_nomem(struct uci_parser *ps)
{
	ps->r.reason = NULL;
	ps->r.err = UCI_ERR_MEM;
	return -1;
}

static char *word_at(struct uci_parser *ps, size_t ofs)
{
	return ps->r.buf + ofs;
}

/* Moves past the command keyword that strtok cut out; false at the end of input. */
static bool skip_keyword(struct uci_parser *ps)
{
	size_t add = strlen(ps->r.buf + ps->r.pos) + 1;

	if (ps->r.pos + add > ps->r.filled)
		return false;
	ps->r.pos += add;
	return true;
}

/* Starts a new package (an import's "package" line), finishing the previous one. */
static int switch_package(struct uci_parser *ps)
{
	if (ps->package) {
		uci_list_add(&ps->done, &ps->package->e.list);
		ps->package = NULL;
		ps->section = NULL;
	}
	if (!ps->name)
		return 0;
	/* a file being (re)loaded has its name checked by the loader */
	if (!ps->single &&
	    (uci_find_element(&ps->ctx->root, ps->name) || uci_find_element(&ps->done, ps->name))) {
		ps->r.err = UCI_ERR_DUPLICATE;
		ps->r.reason = NULL;
		return -1;
	}
	ps->package = uci_package_new(ps->ctx, ps->name);
	if (!ps->package)
		return parse_nomem(ps);
	return 0;
}

static int parse_package_line(struct uci_parser *ps)
{
	size_t ofs;

	if (!skip_keyword(ps))
		return parse_error(ps, "package without name");
	if (uci_reader_next_arg(&ps->r, true, true, true, &ofs) < 0 ||
	    uci_reader_assert_eol(&ps->r, ps->ctx->flags & UCI_FLAG_STRICT) < 0)
		return -1;
	if (ps->single)
		return 0;	/* the package is named after its file */
	ps->name = word_at(ps, ofs);
	return switch_package(ps);
}

/* A mutation of the merge target; its own error ends the parse as it is. */
static int merge_result(struct uci_parser *ps, int ret)
{
	if (ret == UCI_OK)
		return 0;
	ps->r.err = ret;
	ps->r.reason = NULL;
	return -1;
}

static int parse_config(struct uci_parser *ps)
{
	size_t ofs_type, ofs_name;
	struct uci_section *s;
	const char *type, *name;

	if (!ps->package) {
		if (!ps->name)
			return parse_error(ps, "attempting to import a file without a package name");
		if (switch_package(ps) < 0)
			return -1;
	}
	if (!skip_keyword(ps))
		return parse_error(ps, "insufficient arguments");
	if (uci_reader_next_arg(&ps->r, true, false, false, &ofs_type) < 0)
		return -1;
	if (!uci_valid_type(word_at(ps, ofs_type)))
		return parse_error(ps, "invalid character in type field");
	if (uci_reader_next_arg(&ps->r, false, true, false, &ofs_name) < 0 ||
	    uci_reader_assert_eol(&ps->r, ps->ctx->flags & UCI_FLAG_STRICT) < 0)
		return -1;
	type = word_at(ps, ofs_type);
	name = word_at(ps, ofs_name);

	if (!*name) {
		if (ps->merge)
			return merge_result(ps, uci_add_section(ps->ctx, ps->package, type,
								&ps->section));
		ps->section = uci_section_new(ps->package, type, NULL);
		return ps->section ? 0 : parse_nomem(ps);
	}
	s = uci_to_section(uci_find_element(&ps->package->sections, name));
	if (s && (ps->ctx->flags & UCI_FLAG_STRICT) && strcmp(s->type, type))
		return parse_error(ps, "section of different type overwrites prior section with same name");
	if (ps->merge) {
		struct uci_ptr ptr = { .p = ps->package, .package = ps->package->e.name,
				       .section = name, .value = type };
		if (merge_result(ps, uci_set(ps->ctx, &ptr)) < 0)
			return -1;
		ps->section = ptr.s;
		return 0;
	}
	if (s) {
		if (strcmp(s->type, type)) {
			char *copy = strdup(type);
			if (!copy)
				return parse_nomem(ps);
			free(s->type);
			s->type = copy;
		}
		ps->section = s;
		return 0;
	}
	ps->section = uci_section_new(ps->package, type, name);
	return ps->section ? 0 : parse_nomem(ps);
}

/*
 * "option name value" sets (an empty value creates nothing, and removes an
 * earlier one); "list name value" appends an item, an empty one too.
 */
static int parse_option(struct uci_parser *ps, bool list)
{
	size_t ofs_name, ofs_value;
	struct uci_option *o;
	const char *name, *value;

	if (!ps->section)
		return parse_error(ps, "option/list command found before the first section");
	if (!skip_keyword(ps))
		return parse_error(ps, "insufficient arguments");
	if (uci_reader_next_arg(&ps->r, true, true, false, &ofs_name) < 0 ||
	    uci_reader_next_arg(&ps->r, false, false, false, &ofs_value) < 0 ||
	    uci_reader_assert_eol(&ps->r, ps->ctx->flags & UCI_FLAG_STRICT) < 0)
		return -1;
	name = word_at(ps, ofs_name);
	value = word_at(ps, ofs_value);

	if (ps->merge) {
		struct uci_ptr ptr = { .p = ps->package, .package = ps->package->e.name,
				       .section = ps->section->e.name, .option = name,
				       .value = value };
		return merge_result(ps, list ? uci_add_list(ps->ctx, &ptr) : uci_set(ps->ctx, &ptr));
	}
	o = uci_to_option(uci_find_element(&ps->section->options, name));
	if (!list) {
		if (o)
			uci_option_free(o);
		if (*value && !uci_option_new_string(ps->section, name, value))
			return parse_nomem(ps);
		return 0;
	}
	if (!o) {
		o = uci_option_new_string(ps->section, name, value);
		if (!o || uci_option_make_list(o) != UCI_OK)
			return parse_nomem(ps);
		return 0;
	}
	if (uci_option_make_list(o) != UCI_OK || uci_option_append_item(o, value) != UCI_OK)
		return parse_nomem(ps);
	return 0;
}

static bool keyword_is(const char *w, const char *rest)
{
	return w[1] == '\0' || !strcmp(w + 1, rest);
}

/* One input line: its commands, which ';' may separate. */
static int parse_line(struct uci_parser *ps)
{
	uci_reader_skip_whitespace(&ps->r);
	for (;;) {
		char *word = strtok(ps->r.buf + ps->r.pos, " \t");
		int ret;

		if (!word)
			return 0;
		switch (word[0]) {
		case '\0':
		case '#':
			return 0;
		case 'p':
			ret = keyword_is(word, "ackage") ? parse_package_line(ps) : -2;
			break;
		case 'c':
			ret = keyword_is(word, "onfig") ? parse_config(ps) : -2;
			break;
		case 'o':
			ret = keyword_is(word, "ption") ? parse_option(ps, false) : -2;
			break;
		case 'l':
			ret = keyword_is(word, "ist") ? parse_option(ps, true) : -2;
			break;
		default:
			ret = -2;
			break;
		}
		if (ret == -2)
			return parse_error(ps, "invalid command");
		if (ret < 0)
			return ret;
	}
}

/*
 * Parses a whole text. With single set, all of it goes into one package:
 * *package when merging (then the changes are recorded as deltas), else a
 * new one named name. Otherwise "package" lines start packages of their
 * own, which end up in ctx->root; *package is then the last of them.
 */
static int uci_parse_input(struct uci_context *ctx, const char *buf, size_t len, FILE *stream,
			   const char *name, struct uci_package **package, bool single, bool merge)
{
	struct uci_parser ps = { .ctx = ctx, .single = single, .merge = merge, .name = name };
	struct uci_element *e, *tmp;
	int ret = UCI_OK;

	uci_list_init(&ps.done);
	uci_reader_init(&ps.r, buf, len, stream);
	if (merge)
		ps.package = *package;
	else if (single && switch_package(&ps) < 0)
		ret = uci_reader_error(ctx, &ps.r);
	while (ret == UCI_OK && !uci_reader_at_end(&ps.r)) {
		ps.r.pos = 0;
		if (!uci_reader_getln(&ps.r, 0)) {
			ret = uci_fail(ctx, UCI_ERR_MEM);
			break;
		}
		if (!ps.r.buf[0] || parse_line(&ps) == 0)
			continue;
		ret = uci_reader_error(ctx, &ps.r);
		if (ret == UCI_ERR_PARSE && !(ctx->flags & UCI_FLAG_STRICT)) {
			/* the rest of the line is dropped, the parse goes on */
			if (ctx->flags & UCI_FLAG_PERROR)
				uci_perror(ctx, NULL);
			ret = UCI_OK;
		}
	}
	uci_reader_free(&ps.r);
	if (ret != UCI_OK) {
		if (!merge && ps.package)
			uci_package_free(ps.package);
		uci_foreach_element_safe(&ps.done, tmp, e)
			uci_package_free(uci_to_package(e));
		return ret;
	}
	if (!merge && ps.package)
		uci_list_add(&ps.done, &ps.package->e.list);
	if (!merge && package)
		*package = ps.package;
	/* the finished packages join the context (the caller takes a single one) */
	uci_foreach_element_safe(&ps.done, tmp, e) {
		uci_list_del(&e->list);
		if (single && !merge) {
			uci_list_init(&e->list);
			continue;
		}
		uci_list_add(&ctx->root, &e->list);
	}
	return uci_ok(ctx);
}

int uci_parse_package(struct uci_context *ctx, const char *name, const char *buf, size_t len,
		      struct uci_package **out)
{
	*out = NULL;
	return uci_parse_input(ctx, buf, len, NULL, name, out, true, false);
}

int uci_import(struct uci_context *ctx, FILE *stream, const char *name,
	       struct uci_package **package, bool single)
{
	struct uci_package *p = NULL;
	bool merge;
	int ret;

	if (!ctx)
		return UCI_ERR_INVAL;
	if (!stream || (name && !uci_reader_valid_str(name, false, true)))
		return uci_fail(ctx, UCI_ERR_INVAL);
	merge = single && package && *package;
	if (merge) {
		p = *package;
	} else if (name && single) {
		if (uci_find_element(&ctx->root, name))
			return uci_fail(ctx, UCI_ERR_DUPLICATE);
	}
	/* without a name the input must name its packages itself */
	ret = uci_parse_input(ctx, NULL, 0, stream, name, &p, single && name, merge);
	if (ret != UCI_OK)
		return ret;
	if (single && name && !merge && p)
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
