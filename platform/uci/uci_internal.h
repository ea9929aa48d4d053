/*
 * Shared internals of libuci: list handling, element allocation, the
 * tokenizer used for config and delta files, and error reporting.
 */
#ifndef UCI_INTERNAL_H
#define UCI_INTERNAL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#include "uci.h"

#ifdef __cplusplus
extern "C" {

#endif

/* --- doubly linked lists (the list head is a struct uci_list of its own) --- */
static inline void uci_list_init(struct uci_list *l)
{
	l->next = l;
	l->prev = l;
}

/* Insert ptr right after pos. */
static inline void uci_list_insert(struct uci_list *pos, struct uci_list *ptr)
{
	ptr->next = pos->next;
	ptr->prev = pos;
	pos->next->prev = ptr;
	pos->next = ptr;
}

static inline void uci_list_add(struct uci_list *head, struct uci_list *ptr)
{
	uci_list_insert(head->prev, ptr);
}

static inline void uci_list_del(struct uci_list *ptr)
{
	ptr->prev->next = ptr->next;
	ptr->next->prev = ptr->prev;
	uci_list_init(ptr);
}

/* --- errors --- */
/* Stores code in ctx->err (dropping a stale parse position) and returns it. */
int uci_fail(struct uci_context *ctx, int code);
/* Records a parse error at the given position and returns UCI_ERR_PARSE. */
int uci_fail_parse(struct uci_context *ctx, const char *reason, int line, int byte);
static inline int uci_ok(struct uci_context *ctx)
{
	ctx->err = UCI_OK;
	return UCI_OK;
}

/* --- validation --- */
bool uci_valid_name(const char *s);    /* [A-Za-z0-9_]+ */
bool uci_valid_type(const char *s);    /* 1+ bytes in 33..126 */
bool uci_valid_value(const char *s);   /* no control bytes except TAB, LF, CR */
/* Names of the "cfgNNHHHH" form (2+ hex digits of position, 4 of type hash) belong
 * to anonymous sections: the loader gives them out by position, so a named
 * section holding one collides once the sections before it change. */
bool uci_generated_name(const char *s);

/* --- elements --- */
struct uci_package *uci_package_new(struct uci_context *ctx, const char *name);
void uci_package_free(struct uci_package *p);
/* Appends a section; a NULL name makes it anonymous and names it "cfgNNHHHH". */
struct uci_section *uci_section_new(struct uci_package *p, const char *type, const char *name);
/* False when a written file would give an anonymous section, on reload, the name of
 * a named one (only possible with names of the generated form). */
bool uci_names_survive_reload(struct uci_package *p);
void uci_section_free(struct uci_section *s);
struct uci_option *uci_option_new_string(struct uci_section *s, const char *name,
					 const char *value);
void uci_option_free(struct uci_option *o);
void uci_option_clear_list(struct uci_option *o);
int uci_option_append_item(struct uci_option *o, const char *value);
/* Turns a string option into a one-item list. */
int uci_option_make_list(struct uci_option *o);
int uci_delta_add(struct uci_list *list, enum uci_command cmd, const char *section,
		  const char *option, const char *value);
void uci_delta_free(struct uci_delta *d);
void uci_delta_free_list(struct uci_list *list);
struct uci_element *uci_find_element(struct uci_list *list, const char *name);

/* --- the reader (config files, delta files and `uci batch` share the word rules) --- */
struct uci_reader {
	const char *in;		/* input from memory ... */
	size_t in_len, in_pos;
	FILE *stream;		/* ... or from a stream */
	bool at_end;
	char *buf;		/* the current line, and the lines a quote carried on to */
	size_t size, filled, pos;
	int line;		/* lines read so far that ended in a newline */
	const char *reason;	/* set on failure: a parse error's reason ... */
	int err;		/* ... and the error code */
};

void uci_reader_init(struct uci_reader *r, const char *buf, size_t len, FILE *stream);
void uci_reader_free(struct uci_reader *r);
bool uci_reader_at_end(const struct uci_reader *r);
/* Reads the next line into the buffer at offset; false only without memory. */
bool uci_reader_getln(struct uci_reader *r, size_t offset);
void uci_reader_skip_whitespace(struct uci_reader *r);
/* The next word, cut out in place at buf + *val ("" at the end of the command).
 * 0, or -1 with r->reason and r->err set. */
int uci_reader_next_arg(struct uci_reader *r, bool required, bool name, bool package,
			size_t *val);
/* A further word is an error when strict ("too many arguments"). */
int uci_reader_assert_eol(struct uci_reader *r, bool strict);
bool uci_reader_valid_str(const char *s, bool name, bool package);
/* Records the reader's failure in ctx (with its position) and returns the code. */
int uci_reader_error(struct uci_context *ctx, const struct uci_reader *r);

/* Parses a whole config text into a new package (not added to ctx->root). */
int uci_parse_package(struct uci_context *ctx, const char *name, const char *buf, size_t len,
		      struct uci_package **out);

/* --- lookups and mutations used by delta replay --- */
int uci_lookup_internal(struct uci_context *ctx, struct uci_ptr *ptr, bool extended);
int uci_delete_ex(struct uci_context *ctx, struct uci_ptr *ptr);

/* --- files --- */
int uci_read_fd(int fd, char **buf, size_t *len);
/* Replays the delta files of p; *applied counts the lines that took effect. */
int uci_replay_deltas(struct uci_context *ctx, struct uci_package *p, int savedir_fd,
		      int *applied);
int uci_write_delta_line(FILE *f, const char *pkg, struct uci_delta *d);
void uci_write_quoted(FILE *f, const char *s);
void uci_write_word(FILE *f, const char *word);

/* Test hook: called with the temp file's path right before a commit renames it
 * over the config file. A non-zero result aborts the commit as an I/O error. */
extern int (*uci_commit_before_rename_hook)(const char *tmp_path);

#ifdef __cplusplus
}
#endif

#endif
