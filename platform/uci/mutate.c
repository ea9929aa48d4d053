/* In-memory changes. Each one is also recorded as a delta when the package
 * tracks deltas (it came from the config directory), for uci_save. */
#define _GNU_SOURCE
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "uci_internal.h"

/* Changes loaded packages in memory: sections and options are set, added, deleted, renamed and,
   for sections, moved. The entry points that take a uci_ptr resolve it through uci_expand, then
   apply the change and hand it to uci_record, which does nothing for a package that tracks no
   deltas. Removals and renames are recorded before the element is touched, because the delta takes
   its names from that element. The static helpers that free an element also clear what ptr held of
   it, so one ptr can serve several calls. */
static int uci_record(struct uci_context *ctx, struct uci_package *p, enum uci_command cmd,
		      const char *section, const char *option, const char *value)
{
	if (!p->has_delta)
		return UCI_OK;
	if (uci_delta_add(&p->delta, cmd, section, option, value) != UCI_OK)
		return uci_fail(ctx, UCI_ERR_MEM);
	return UCI_OK;
}

/* Resolves ptr again from its names, so that a caller may reuse a ptr across changes. */
static int uci_expand(struct uci_context *ctx, struct uci_ptr *ptr)
{
	/* Without a context there is nowhere to store the error, so the code is returned directly
	   instead of through uci_fail. */
	if (!ctx)
		return UCI_ERR_INVAL;
	if (!ptr)
		return uci_fail(ctx, UCI_ERR_INVAL);
	/* The lookup goes by name, so a caller that filled in only the package pointer gets the name
	   from it. */
	if (!ptr->package && ptr->p)
		ptr->package = ptr->p->e.name;
	return uci_lookup_internal(ctx, ptr, true);
}

/* After an extended lookup ptr->section points into the section element itself;
 * when that element is freed, forget the name rather than leave it dangling. */
static void uci_forget_name(struct uci_ptr *ptr, struct uci_element *e)
{
	/* Compares addresses, not text: a caller's own string that merely spells the same name is
	   kept. */
	if (ptr->section == e->name)
		ptr->section = NULL;
	if (ptr->option == e->name)
		ptr->option = NULL;
}

/* Must run before the section is freed. The option names are checked too, since ptr->option may
   point into one of this section's options. */
static void uci_forget_section(struct uci_ptr *ptr, struct uci_section *s)
{
	struct uci_element *e;

	uci_forget_name(ptr, &s->e);
	uci_foreach_element(&s->options, e)
		uci_forget_name(ptr, e);
}

/* Frees ptr->o without recording anything. */
static void uci_drop_option(struct uci_ptr *ptr)
{
	uci_forget_name(ptr, &ptr->o->e);
	uci_option_free(ptr->o);
	ptr->o = NULL;
	/* The option is gone, so the deepest element that ptr still resolves to is its section. */
	ptr->last = &ptr->s->e;
}

static int uci_delete_option(struct uci_context *ctx, struct uci_ptr *ptr)
{
	int ret = uci_record(ctx, ptr->p, UCI_CMD_REMOVE, ptr->s->e.name, ptr->o->e.name, NULL);

	if (ret != UCI_OK)
		return ret;
	uci_drop_option(ptr);
	return UCI_OK;
}

static int uci_delete_section(struct uci_context *ctx, struct uci_ptr *ptr)
{
	struct uci_section *s = ptr->s;
	/* Recorded while s->e.name still exists; if recording fails, the section is left untouched. */
	int ret = uci_record(ctx, ptr->p, UCI_CMD_REMOVE, s->e.name, NULL, NULL);

	if (ret != UCI_OK)
		return ret;
	uci_forget_section(ptr, s);
	uci_section_free(s);
	ptr->s = NULL;
	ptr->o = NULL;
	ptr->last = &ptr->p->e;
	return UCI_OK;
}

/* Sets an option when ptr->option is given, otherwise creates a section or changes its type, with
   ptr->value as the type. An empty value deletes the target, and deleting one that does not exist
   succeeds without a delta. */
int uci_set(struct uci_context *ctx, struct uci_ptr *ptr)
{
	struct uci_option *o;
	struct uci_section *s;
	int ret;

	if (!ctx)
		return UCI_ERR_INVAL;
	if (!ptr || !ptr->value)
		return uci_fail(ctx, UCI_ERR_INVAL);
	ret = uci_expand(ctx, ptr);
	if (ret != UCI_OK)
		return ret;
	if (!uci_valid_value(ptr->value))
		return uci_fail(ctx, UCI_ERR_INVAL);

	if (ptr->option) {
		if (!ptr->s)
			return uci_fail(ctx, UCI_ERR_INVAL);
		if (!ptr->value[0]) {
			if (ptr->o && (ret = uci_delete_option(ctx, ptr)) != UCI_OK)
				return ret;
			return uci_ok(ctx);
		}
		ret = uci_record(ctx, ptr->p, UCI_CMD_CHANGE, ptr->s->e.name, ptr->option, ptr->value);
		if (ret != UCI_OK)
			return ret;
		o = ptr->o;
		if (o) {
			/* The copy is made before the old value is released, so running out of memory leaves
			   the option with its former contents. */
			char *copy = strdup(ptr->value);
			if (!copy)
				return uci_fail(ctx, UCI_ERR_MEM);
			/* The old value is a list or a string in the same storage, so it has to be released
			   according to the old type before the type changes. */
			if (o->type == UCI_TYPE_LIST)
				uci_option_clear_list(o);
			else
				free(o->v.string);
			o->type = UCI_TYPE_STRING;
			o->v.string = copy;
		} else {
			o = uci_option_new_string(ptr->s, ptr->option, ptr->value);
			if (!o)
				return uci_fail(ctx, UCI_ERR_MEM);
			ptr->o = o;
		}
		ptr->last = &o->e;
		/* The lookup ran before the element may have existed, so the flag is set here to match the
		   new state. */
		ptr->flags |= UCI_LOOKUP_COMPLETE;
		return uci_ok(ctx);
	}

	if (!ptr->section)
		return uci_fail(ctx, UCI_ERR_INVAL);
	if (!ptr->value[0]) {
		if (ptr->s && (ret = uci_delete_section(ctx, ptr)) != UCI_OK)
			return ret;
		return uci_ok(ctx);
	}
	if (!uci_valid_type(ptr->value))
		return uci_fail(ctx, UCI_ERR_INVAL);
	s = ptr->s;
	if (s) {
		char *copy = strdup(ptr->value);
		if (!copy)
			return uci_fail(ctx, UCI_ERR_MEM);
		free(s->type);
		s->type = copy;
	} else {
		/* a generated name is only ever given out by the loader */
		if (!uci_valid_name(ptr->section) || uci_generated_name(ptr->section))
			return uci_fail(ctx, UCI_ERR_INVAL);
		s = uci_section_new(ptr->p, ptr->value, ptr->section);
		if (!s)
			return uci_fail(ctx, UCI_ERR_MEM);
		ptr->s = s;
	}
	ret = uci_record(ctx, ptr->p, UCI_CMD_CHANGE, s->e.name, NULL, ptr->value);
	if (ret != UCI_OK)
		return ret;
	ptr->last = &s->e;
	ptr->flags |= UCI_LOOKUP_COMPLETE;
	return uci_ok(ctx);
}

/* Adds an unnamed section. It is created first because the delta needs the name it received, and
   is freed again if recording fails. *res is written only on success. */
int uci_add_section(struct uci_context *ctx, struct uci_package *p, const char *type,
		    struct uci_section **res)
{
	struct uci_section *s;
	int ret;

	if (!ctx)
		return UCI_ERR_INVAL;
	if (!p || !uci_valid_type(type))
		return uci_fail(ctx, UCI_ERR_INVAL);
	s = uci_section_new(p, type, NULL);
	if (!s)
		return uci_fail(ctx, UCI_ERR_MEM);
	ret = uci_record(ctx, p, UCI_CMD_ADD, s->e.name, NULL, type);
	if (ret != UCI_OK) {
		uci_section_free(s);
		return ret;
	}
	if (res)
		*res = s;
	return uci_ok(ctx);
}

/* Accepts plain digits only: "2" gives 2, while "2x", "-1" and an empty string are refused. */
static bool uci_parse_index(const char *s, long *out)
{
	char *end;

	if (!isdigit((unsigned char)*s))
		return false;
	*out = strtol(s, &end, 10);
	return *end == '\0';
}

/* Positions count from zero: with items a, b, c the value "1" removes b, and "3" ends in
   UCI_ERR_NOTFOUND. */
static int uci_delete_item(struct uci_context *ctx, struct uci_ptr *ptr)
{
	struct uci_element *e;
	long index, i = 0;
	int ret;

	if (!uci_parse_index(ptr->value, &index)) {
		/* a list item is addressed by its position only */
		uci_fail(ctx, UCI_ERR_INVAL);
		return 1;
	}
	uci_foreach_element(&ptr->o->v.list, e) {
		if (i++ != index)
			continue;
		ret = uci_record(ctx, ptr->p, UCI_CMD_REMOVE, ptr->s->e.name, ptr->o->e.name,
				 ptr->value);
		if (ret != UCI_OK)
			return ret;
		uci_list_del(&e->list);
		free(e->name);
		free(e);
		if (uci_list_empty(&ptr->o->v.list)) {
			/* replaying the item removal empties the list the same way */
			uci_drop_option(ptr);
		}
		/* Returning at once matters: e is freed, and the loop would read its link to go on. */
		return UCI_OK;
	}
	return uci_fail(ctx, UCI_ERR_NOTFOUND);
}

/* A non-empty value matters only for a list option, where it picks one item; otherwise the whole
   option or section goes. */
int uci_delete(struct uci_context *ctx, struct uci_ptr *ptr)
{
	int ret = uci_expand(ctx, ptr);

	if (ret != UCI_OK)
		return ret;
	if (!(ptr->flags & UCI_LOOKUP_COMPLETE))
		return uci_fail(ctx, UCI_ERR_NOTFOUND);
	if (ptr->o) {
		if (ptr->o->type == UCI_TYPE_LIST && ptr->value && ptr->value[0])
			ret = uci_delete_item(ctx, ptr);
		else
			ret = uci_delete_option(ctx, ptr);
	} else if (ptr->s) {
		ret = uci_delete_section(ctx, ptr);
	} else {
		return uci_fail(ctx, UCI_ERR_INVAL);
	}
	if (ret != UCI_OK)
		return ret;
	return uci_ok(ctx);
}

int uci_add_list(struct uci_context *ctx, struct uci_ptr *ptr)
{
	struct uci_option *o;
	int ret;

	if (!ctx)
		return UCI_ERR_INVAL;
	/* an empty item is an item: "list x ''" keeps it */
	if (!ptr || !ptr->value || !ptr->option)
		return uci_fail(ctx, UCI_ERR_INVAL);
	ret = uci_expand(ctx, ptr);
	if (ret != UCI_OK)
		return ret;
	if (!ptr->s || !uci_valid_value(ptr->value))
		return uci_fail(ctx, UCI_ERR_INVAL);
	o = ptr->o;
	if (!o) {
		o = uci_option_new_string(ptr->s, ptr->option, ptr->value);
		/* A new option starts as a string holding the value and is then converted, so the value
		   needs no separate append. */
		if (!o || uci_option_make_list(o) != UCI_OK) {
			if (o)
				uci_option_free(o);
			return uci_fail(ctx, UCI_ERR_MEM);
		}
	} else if (uci_option_make_list(o) != UCI_OK ||
		   uci_option_append_item(o, ptr->value) != UCI_OK) {
		return uci_fail(ctx, UCI_ERR_MEM);
	}
	ptr->o = o;
	ptr->last = &o->e;
	ret = uci_record(ctx, ptr->p, UCI_CMD_LIST_ADD, ptr->s->e.name, ptr->option, ptr->value);
	if (ret != UCI_OK)
		return ret;
	return uci_ok(ctx);
}

/* Removes every item equal to the value: a, b, a without a leaves b. */
int uci_del_list(struct uci_context *ctx, struct uci_ptr *ptr)
{
	struct uci_element *e, *tmp;
	int ret;

	if (!ctx)
		return UCI_ERR_INVAL;
	if (!ptr || !ptr->value || !ptr->option)
		return uci_fail(ctx, UCI_ERR_INVAL);
	ret = uci_expand(ctx, ptr);
	if (ret != UCI_OK)
		return ret;
	if (!ptr->o)
		return uci_fail(ctx, UCI_ERR_NOTFOUND);
	ret = uci_record(ctx, ptr->p, UCI_CMD_LIST_DEL, ptr->s->e.name, ptr->option, ptr->value);
	if (ret != UCI_OK)
		return ret;
	/* A plain string counts as a one-item list: it is dropped on a match and otherwise stays. */
	if (ptr->o->type == UCI_TYPE_STRING) {
		if (!strcmp(ptr->o->v.string, ptr->value)) {
			uci_drop_option(ptr);
		}
		return uci_ok(ctx);
	}
	/* The safe iterator is needed because the loop frees the current element and continues. */
	uci_foreach_element_safe(&ptr->o->v.list, tmp, e) {
		if (strcmp(e->name, ptr->value))
			continue;
		uci_list_del(&e->list);
		free(e->name);
		free(e);
	}
	if (uci_list_empty(&ptr->o->v.list)) {
		/* an empty list cannot be written to a file: it is gone */
		uci_drop_option(ptr);
	}
	return uci_ok(ctx);
}

int uci_rename(struct uci_context *ctx, struct uci_ptr *ptr)
{
	struct uci_element *e;
	char *copy;
	int ret;

	if (!ctx)
		return UCI_ERR_INVAL;
	if (!ptr || !ptr->value || !uci_valid_name(ptr->value))
		return uci_fail(ctx, UCI_ERR_INVAL);
	ret = uci_expand(ctx, ptr);
	if (ret != UCI_OK)
		return ret;
	if (!(ptr->flags & UCI_LOOKUP_COMPLETE) || !ptr->s)
		return uci_fail(ctx, UCI_ERR_NOTFOUND);
	e = ptr->o ? &ptr->o->e : &ptr->s->e;
	/* A section may not take a generated name unless it already bears it; options are exempt. */
	if (!ptr->o && uci_generated_name(ptr->value) && strcmp(e->name, ptr->value))
		return uci_fail(ctx, UCI_ERR_INVAL);
	/* Finding the element itself under the requested name is no clash, so renaming to the current
	   name passes. */
	if (uci_find_element(ptr->o ? &ptr->s->options : &ptr->p->sections, ptr->value) &&
	    strcmp(e->name, ptr->value))
		return uci_fail(ctx, UCI_ERR_DUPLICATE);
	ret = uci_record(ctx, ptr->p, UCI_CMD_RENAME, ptr->s->e.name,
			 ptr->o ? ptr->o->e.name : NULL, ptr->value);
	if (ret != UCI_OK)
		return ret;
	copy = strdup(ptr->value);
	if (!copy)
		return uci_fail(ctx, UCI_ERR_MEM);
	/* Done before the old name is freed: if ptr pointed into the element, it now follows the new
	   string. */
	if (ptr->section == e->name)
		ptr->section = copy;
	if (ptr->option == e->name)
		ptr->option = copy;
	free(e->name);
	e->name = copy;
	/* A renamed section counts as named from here on, so an export writes its name. */
	if (!ptr->o)
		ptr->s->anonymous = false;
	return uci_ok(ctx);
}

int uci_reorder_section(struct uci_context *ctx, struct uci_section *s, int pos)
{
	struct uci_list *at;
	struct uci_package *p;
	char buf[16];
	int ret, i = 0;

	if (!ctx)
		return UCI_ERR_INVAL;
	if (!s || pos < 0)
		return uci_fail(ctx, UCI_ERR_INVAL);
	p = s->package;
	snprintf(buf, sizeof(buf), "%d", pos);
	ret = uci_record(ctx, p, UCI_CMD_REORDER, s->e.name, NULL, buf);
	if (ret != UCI_OK)
		return ret;
	/* The section is unlinked before counting, so pos refers to the list without it. Moving A to 1
	   in A, B, C counts over B, C, stops at B and gives B, A, C. A pos past the end stops at the
	   last element, which puts the section last. */
	uci_list_del(&s->e.list);
	at = &p->sections;
	while (i++ < pos && at->next != &p->sections)
		at = at->next;
	uci_list_insert(at, &s->e.list);
	return uci_ok(ctx);
}
