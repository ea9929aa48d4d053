/* Allocation and release of the package tree, deltas and name checks. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "uci_internal.h"

/* Builds and frees the configuration tree, in which packages hold sections, sections hold options,
   and an option holds one string or a list of items; deltas are nodes of the same kind. Each node
   embeds a uci_element as its first member, so uci_element_new can allocate any of them by size.
   Freeing works from the children up and unlinks the node from its list. The constructors neither
   check names nor record errors in the context: both are left to the caller. */
bool uci_valid_name(const char *s)
{
	if (!s || !*s)
		return false;
	for (; *s; s++) {
		unsigned char c = (unsigned char)*s;
		if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
		      (c >= '0' && c <= '9') || c == '_'))
			return false;
	}
	return true;
}

/* Accepts printable ASCII without the space, so "a-b" passes here but not in uci_valid_name.
   uci_load applies this looser rule to package names as well. */
bool uci_valid_type(const char *s)
{
	if (!s || !*s)
		return false;
	for (; *s; s++) {
		unsigned char c = (unsigned char)*s;
		if (c < 33 || c > 126)
			return false;
	}
	return true;
}

/* The empty string is valid. The unsigned cast matters: bytes above 127, as in UTF-8 text, would
   otherwise be negative where char is signed and be rejected as control characters. */
bool uci_valid_value(const char *s)
{
	if (!s)
		return false;
	for (; *s; s++) {
		unsigned char c = (unsigned char)*s;
		if ((c < 32 && c != '\t' && c != '\n' && c != '\r') || c == 127)
			return false;
	}
	return true;
}

struct uci_element *uci_find_element(struct uci_list *list, const char *name)
{
	struct uci_element *e;

	if (!name)
		return NULL;
	uci_foreach_element(list, e) {
		/* Elements may have no name, such as the delta of a whole section. */
		if (e->name && !strcmp(e->name, name))
			return e;
	}
	return NULL;
}

int uci_lookup_next(struct uci_context *ctx, struct uci_element **e, struct uci_list *list,
		    const char *name)
{
	if (!ctx)
		return UCI_ERR_INVAL;
	if (!e || !list || !name)
		return uci_fail(ctx, UCI_ERR_INVAL);
	*e = uci_find_element(list, name);
	if (!*e)
		return uci_fail(ctx, UCI_ERR_NOTFOUND);
	return uci_ok(ctx);
}

static void *uci_element_new(enum uci_type type, const char *name, size_t size)
{
	struct uci_element *e = calloc(1, size);

	if (!e)
		return NULL;
	/* Lets uci_element_free unlink a node that was never added to a list, as the failure paths of
	   the constructors do. */
	uci_list_init(&e->list);
	e->type = type;
	if (name) {
		e->name = strdup(name);
		if (!e->name) {
			free(e);
			return NULL;
		}
	}
	return e;
}

static void uci_element_free(struct uci_element *e)
{
	uci_list_del(&e->list);
	free(e->name);
	free(e);
}

struct uci_package *uci_package_new(struct uci_context *ctx, const char *name)
{
	struct uci_package *p = uci_element_new(UCI_TYPE_PACKAGE, name, sizeof(*p));

	if (!p)
		return NULL;
	p->ctx = ctx;
	uci_list_init(&p->sections);
	uci_list_init(&p->delta);
	uci_list_init(&p->saved_delta);
	return p;
}

void uci_package_free(struct uci_package *p)
{
	struct uci_element *e, *tmp;

	if (!p)
		return;
	uci_foreach_element_safe(&p->sections, tmp, e)
		uci_section_free(uci_to_section(e));
	uci_delta_free_list(&p->delta);
	uci_delta_free_list(&p->saved_delta);
	free(p->path);
	uci_element_free(&p->e);
}

/* djb2 over the type, as the C char values (signedness follows the platform). */
static unsigned int uci_type_hash(const char *type)
{
	unsigned int h = 5381;

	for (const char *c = type; *c; c++)
		h = h * 33 + (unsigned int)(int)*c;
	return h & 0x7fffffff;
}

/* Joins the position and the low 16 bits of the type's hash. Type "a" hashes to 5381 * 33 + 97 =
   177670, which leaves 46598 or b606, so as first section it is named cfg01b606. The widths are
   minimums: position 256 takes three digits. */
static void uci_anonymous_name(char *buf, size_t size, unsigned int pos, const char *type)
{
	snprintf(buf, size, "cfg%02x%04x", pos, uci_type_hash(type) % 65536);
}

bool uci_generated_name(const char *s)
{
	/* Nine characters is the shortest generated name: "cfg", two position digits and four hash
	   digits. */
	if (!s || strncmp(s, "cfg", 3) != 0 || strlen(s) < 9)
		return false;
	for (s += 3; *s; s++) {
		if (!((*s >= '0' && *s <= '9') || (*s >= 'a' && *s <= 'f')))
			return false;
	}
	return true;
}

/* Anonymous sections are named by position when a file is parsed, so after removals or reordering
   one may get a name that a named section already bears. This works out those future names and
   returns false on a clash, which makes uci_write_atomic refuse to write. */
bool uci_names_survive_reload(struct uci_package *p)
{
	struct uci_element *e, *other;
	unsigned int pos = 0;
	char name[32];
	bool named_generated = false;

	uci_foreach_element(&p->sections, e) {
		if (!uci_to_section(e)->anonymous && uci_generated_name(e->name))
			named_generated = true;
	}
	if (!named_generated)
		return true;
	uci_foreach_element(&p->sections, e) {
		/* Named sections count too, as they do in uci_section_new. */
		pos++;
		if (!uci_to_section(e)->anonymous)
			continue;
		uci_anonymous_name(name, sizeof(name), pos, uci_to_section(e)->type);
		uci_foreach_element(&p->sections, other) {
			if (!uci_to_section(other)->anonymous && !strcmp(other->name, name))
				return false;
		}
	}
	return true;
}

struct uci_section *uci_section_new(struct uci_package *p, const char *type, const char *name)
{
	char autoname[32];
	struct uci_section *s;

	/* Counted before the name is made, so positions start at 1. uci_section_free does not lower
	   the count. */
	p->n_section++;
	if (!name)
		uci_anonymous_name(autoname, sizeof(autoname), (unsigned int)p->n_section, type);
	s = uci_element_new(UCI_TYPE_SECTION, name ? name : autoname, sizeof(*s));
	if (!s)
		return NULL;
	s->type = strdup(type);
	if (!s->type) {
		uci_element_free(&s->e);
		return NULL;
	}
	uci_list_init(&s->options);
	s->package = p;
	s->anonymous = !name;
	uci_list_add(&p->sections, &s->e.list);
	return s;
}

void uci_section_free(struct uci_section *s)
{
	struct uci_element *e, *tmp;

	uci_foreach_element_safe(&s->options, tmp, e)
		uci_option_free(uci_to_option(e));
	free(s->type);
	uci_element_free(&s->e);
}

struct uci_option *uci_option_new_string(struct uci_section *s, const char *name,
					 const char *value)
{
	struct uci_option *o = uci_element_new(UCI_TYPE_OPTION, name, sizeof(*o));

	if (!o)
		return NULL;
	o->v.string = strdup(value);
	if (!o->v.string) {
		uci_element_free(&o->e);
		return NULL;
	}
	o->type = UCI_TYPE_STRING;
	o->section = s;
	uci_list_add(&s->options, &o->e.list);
	return o;
}

/* Frees the items but keeps the option, whose type stays UCI_TYPE_LIST. */
void uci_option_clear_list(struct uci_option *o)
{
	struct uci_element *e, *tmp;

	uci_foreach_element_safe(&o->v.list, tmp, e)
		uci_element_free(e);
}

void uci_option_free(struct uci_option *o)
{
	/* The type decides which member of v is in use, so it must change together with v. */
	if (o->type == UCI_TYPE_LIST)
		uci_option_clear_list(o);
	else
		free(o->v.string);
	uci_element_free(&o->e);
}

int uci_option_append_item(struct uci_option *o, const char *value)
{
	struct uci_element *item = uci_element_new(UCI_TYPE_ITEM, value, sizeof(*item));

	if (!item)
		return UCI_ERR_MEM;
	uci_list_add(&o->v.list, &item->list);
	return UCI_OK;
}

/* Turns a string option into a list with the old string as its only item; an option that is a list
   already is left alone. */
int uci_option_make_list(struct uci_option *o)
{
	char *old;
	int ret;

	if (o->type == UCI_TYPE_LIST)
		return UCI_OK;
	old = o->v.string;
	o->type = UCI_TYPE_LIST;
	uci_list_init(&o->v.list);
	ret = uci_option_append_item(o, old);
	/* Puts the string back, so a failed conversion leaves the option unchanged. */
	if (ret != UCI_OK) {
		o->type = UCI_TYPE_STRING;
		o->v.string = old;
		return ret;
	}
	free(old);
	return UCI_OK;
}

/* NULL comes back both for an absent string and for a failed copy; only the flag tells them apart.
   It is never cleared here, so one flag can cover several calls. */
static char *uci_strdup_opt(const char *s, bool *failed)
{
	char *copy;

	if (!s)
		return NULL;
	copy = strdup(s);
	if (!copy)
		*failed = true;
	return copy;
}

/* The option name is kept as the element's name, and stays NULL when the change concerns the
   section itself. */
int uci_delta_add(struct uci_list *list, enum uci_command cmd, const char *section,
		  const char *option, const char *value)
{
	struct uci_delta *d = uci_element_new(UCI_TYPE_DELTA, option, sizeof(*d));
	bool failed = false;

	if (!d)
		return UCI_ERR_MEM;
	d->cmd = cmd;
	d->section = uci_strdup_opt(section, &failed);
	d->value = uci_strdup_opt(value, &failed);
	if (failed) {
		uci_delta_free(d);
		return UCI_ERR_MEM;
	}
	uci_list_add(list, &d->e.list);
	return UCI_OK;
}

void uci_delta_free(struct uci_delta *d)
{
	free(d->section);
	free(d->value);
	uci_element_free(&d->e);
}

/* The list head itself is not freed, so uci_save_deltas can empty a package's list and the package
   can go on using it. */
void uci_delta_free_list(struct uci_list *list)
{
	struct uci_element *e, *tmp;

	uci_foreach_element_safe(list, tmp, e)
		uci_delta_free(uci_to_delta(e));
}
