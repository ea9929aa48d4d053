/* Tuples "pkg[.section[.option]][=value]" and their resolution. */
#define _GNU_SOURCE
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "uci_internal.h"

/* Turns a tuple string into a resolved struct uci_ptr. When uci_lookup_ptr is given a string, it
   first runs uci_parse_ptr, which cuts that string up in place, and then uci_lookup_internal,
   which finds or loads the package and walks down to section and option. The names in ptr start
   out pointing into the caller's string, so that buffer must be writable and outlive the ptr. A
   missing section or option still returns success; callers tell by UCI_LOOKUP_COMPLETE. */
int uci_parse_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str)
{
	char *parts[3] = { NULL, NULL, NULL };
	char *value, *cur;
	int n = 0;

	if (!ctx)
		return UCI_ERR_INVAL;
	if (!ptr || !str)
		return uci_fail(ctx, UCI_ERR_INVAL);
	memset(ptr, 0, sizeof(*ptr));

	/* The value is cut off before the dots are split, so a dot inside it is no separator:
	   "a.b.c=1.2" gives option "c" and value "1.2". */
	value = strchr(str, '=');
	if (value)
		*value++ = '\0';
	cur = str;
	for (;;) {
		char *dot = strchr(cur, '.');
		if (n == 3)
			return uci_fail(ctx, UCI_ERR_PARSE);
		parts[n++] = cur;
		if (!dot)
			break;
		*dot = '\0';
		cur = dot + 1;
	}
	/* parts[1] is not checked here, since it may be the extended form, which uci_lookup_internal
	   accepts or rejects. */
	if (!uci_valid_type(parts[0]))
		return uci_fail(ctx, UCI_ERR_PARSE);
	if (parts[2] && !uci_valid_name(parts[2]))
		return uci_fail(ctx, UCI_ERR_PARSE);
	if (value && !uci_valid_value(value))
		return uci_fail(ctx, UCI_ERR_PARSE);

	ptr->package = parts[0];
	ptr->section = parts[1];
	ptr->option = parts[2];
	ptr->value = value;
	ptr->target = parts[2] ? UCI_TYPE_OPTION : parts[1] ? UCI_TYPE_SECTION : UCI_TYPE_PACKAGE;
	return uci_ok(ctx);
}

/* "@type[i]" or "@[i]": the i-th section (of that type), negative from the end. */
static bool uci_parse_extended(const char *sec, char *type, size_t type_size, long *index)
{
	const char *open, *close;
	char *end;
	size_t tlen;

	if (sec[0] != '@')
		return false;
	open = strchr(sec, '[');
	if (!open)
		return false;
	close = strchr(open, ']');
	if (!close || close[1] != '\0' || close == open + 1)
		return false;
	tlen = (size_t)(open - sec - 1);
	if (tlen >= type_size)
		return false;
	memcpy(type, sec + 1, tlen);
	type[tlen] = '\0';
	if (tlen && !uci_valid_type(type))
		return false;
	if (!isdigit((unsigned char)open[1]) &&
	    !(open[1] == '-' && isdigit((unsigned char)open[2])))
		return false;
	errno = 0;
	*index = strtol(open + 1, &end, 10);
	if (end != close || errno == ERANGE)
		return false;
	return true;
}

/* Counts the matches first so that a negative index can be turned into one from the front: with
   three matches -1 becomes 2, while -4 becomes -1 and gives NULL. An empty type matches every
   section. */
static struct uci_section *uci_find_nth_section(struct uci_package *p, const char *type,
						long index)
{
	struct uci_element *e;
	long count = 0, i = 0;

	uci_foreach_element(&p->sections, e) {
		if (!*type || !strcmp(uci_to_section(e)->type, type))
			count++;
	}
	if (index < 0)
		index += count;
	if (index < 0 || index >= count)
		return NULL;
	uci_foreach_element(&p->sections, e) {
		if (*type && strcmp(uci_to_section(e)->type, type))
			continue;
		if (i++ == index)
			return uci_to_section(e);
	}
	return NULL;
}

int uci_lookup_internal(struct uci_context *ctx, struct uci_ptr *ptr, bool extended)
{
	char type[256];
	long index = 0;
	bool ext = false;
	struct uci_element *e;
	int ret;

	if (!ptr->package)
		return uci_fail(ctx, UCI_ERR_INVAL);
	ptr->flags &= ~(UCI_LOOKUP_DONE | UCI_LOOKUP_COMPLETE);
	if (ptr->section && !uci_valid_name(ptr->section)) {
		if (!extended || !uci_parse_extended(ptr->section, type, sizeof(type), &index)) {
			memset(ptr, 0, sizeof(*ptr));
			return uci_fail(ctx, UCI_ERR_INVAL);
		}
		ext = true;
		ptr->flags |= UCI_LOOKUP_EXTENDED;
	}

	if (!ptr->p || strcmp(ptr->p->e.name, ptr->package)) {
		e = uci_find_element(&ctx->root, ptr->package);
		if (e) {
			ptr->p = uci_to_package(e);
		} else {
			ptr->p = NULL;
			ret = uci_load(ctx, ptr->package, &ptr->p);
			if (ret != UCI_OK)
				return ret;
		}
	}
	ptr->s = NULL;
	ptr->o = NULL;
	ptr->last = &ptr->p->e;
	ptr->flags |= UCI_LOOKUP_DONE;

	if (!ptr->section) {
		ptr->flags |= UCI_LOOKUP_COMPLETE;
		return uci_ok(ctx);
	}
	if (ext) {
		ptr->s = uci_find_nth_section(ptr->p, type, index);
		/* The element's own name replaces "@type[i]", so a later lookup with this ptr finds the
		   same section even after positions have shifted. */
		if (ptr->s)
			ptr->section = ptr->s->e.name;
	} else {
		ptr->s = uci_to_section(uci_find_element(&ptr->p->sections, ptr->section));
	}
	/* Not found is no error here: last stays on the package and UCI_LOOKUP_COMPLETE stays unset. */
	if (!ptr->s)
		return uci_ok(ctx);
	ptr->last = &ptr->s->e;

	if (ptr->option) {
		ptr->o = uci_to_option(uci_find_element(&ptr->s->options, ptr->option));
		if (!ptr->o)
			return uci_ok(ctx);
		ptr->last = &ptr->o->e;
	}
	ptr->flags |= UCI_LOOKUP_COMPLETE;
	return uci_ok(ctx);
}

int uci_lookup_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str, bool extended)
{
	int ret;

	if (!ctx)
		return UCI_ERR_INVAL;
	if (!ptr)
		return uci_fail(ctx, UCI_ERR_INVAL);
	if (str) {
		ret = uci_parse_ptr(ctx, ptr, str);
		if (ret != UCI_OK)
			return ret;
	}
	return uci_lookup_internal(ctx, ptr, extended);
}
