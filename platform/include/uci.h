/*
 * libuci: the router's configuration store (text packages under /etc/config).
 *
 * Host implementation of the library API: packages are parsed into a tree of
 * elements (package -> sections -> options), changes are kept as deltas that
 * uci_save appends to the save directory and uci_commit merges into the file.
 */
#ifndef __LIBUCI_H
#define __LIBUCI_H

#ifdef __cplusplus
extern "C" {
#endif

#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>

#define UCI_CONFDIR "/etc/config"
#define UCI_SAVEDIR "/tmp/.uci"
#define UCI_CONF2DIR "/var/run/uci"
#define UCI_DIRMODE 0700
#define UCI_FILEMODE 0600

enum
{
	UCI_OK = 0,
	UCI_ERR_MEM,
	UCI_ERR_INVAL,
	UCI_ERR_NOTFOUND,
	UCI_ERR_IO,
	UCI_ERR_PARSE,
	UCI_ERR_DUPLICATE,
	UCI_ERR_UNKNOWN,
	UCI_ERR_LAST
};

struct uci_list;
struct uci_list
{
	struct uci_list *next;
	struct uci_list *prev;
};

struct uci_ptr;
struct uci_element;
struct uci_package;
struct uci_section;
struct uci_option;
struct uci_delta;
struct uci_context;
struct uci_backend;
struct uci_parse_context;

enum uci_type {
	UCI_TYPE_UNSPEC = 0,
	UCI_TYPE_DELTA = 1,
	UCI_TYPE_PACKAGE = 2,
	UCI_TYPE_SECTION = 3,
	UCI_TYPE_OPTION = 4,
	UCI_TYPE_PATH = 5,
	UCI_TYPE_BACKEND = 6,
	UCI_TYPE_ITEM = 7,
	UCI_TYPE_HOOK = 8,
};

enum uci_option_type {
	UCI_TYPE_STRING = 0,
	UCI_TYPE_LIST = 1,
};

enum uci_flags {
	UCI_FLAG_STRICT =        (1 << 0), /* strict mode for the parser */
	UCI_FLAG_PERROR =        (1 << 1), /* print parser error messages */
	UCI_FLAG_EXPORT_NAME =   (1 << 2), /* when exporting, name unnamed sections */
	UCI_FLAG_SAVED_DELTA =   (1 << 3), /* store the saved delta in memory as well */
};

enum uci_command {
	UCI_CMD_ADD,
	UCI_CMD_REMOVE,
	UCI_CMD_CHANGE,
	UCI_CMD_RENAME,
	UCI_CMD_REORDER,
	UCI_CMD_LIST_ADD,
	UCI_CMD_LIST_DEL,
	__UCI_CMD_MAX,
	__UCI_CMD_LAST = __UCI_CMD_MAX - 1
};

struct uci_element
{
	struct uci_list list;
	enum uci_type type;
	char *name;
};

struct uci_backend
{
	struct uci_element e;
	char **(*list_configs)(struct uci_context *ctx);
	struct uci_package *(*load)(struct uci_context *ctx, const char *name);
	void (*commit)(struct uci_context *ctx, struct uci_package **p, bool overwrite);
	const void *ptr;
	void *priv;
};

/* Where the parser stopped: reason, 1-based line, 0-based byte in that line. */
struct uci_parse_context
{
	const char *reason;
	int line;
	int byte;
	struct uci_package *package;
	struct uci_section *section;
	const char *name;
};

struct uci_context
{
	/* list of loaded packages */
	struct uci_list root;

	/* details of the last parse error */
	struct uci_parse_context *pctx;

	struct uci_backend *backend;
	struct uci_list backends;

	enum uci_flags flags;

	char *confdir;
	char *savedir;
	char *conf2dir;

	/* directories searched for delta files, the save directory last */
	struct uci_list delta_path;

	/* the last error code and the function that raised it */
	int err;
	const char *func;

	bool internal, nested;
	char *buf;
	int bufsz;
};

struct uci_package
{
	struct uci_element e;
	struct uci_list sections;
	struct uci_context *ctx;
	bool has_delta;       /* changes are tracked as deltas (loaded from confdir) */
	char *path;           /* the file the package was read from */
	struct uci_backend *backend;
	void *priv;
	int n_section;        /* sections created so far, names anonymous ones */
	struct uci_list delta;        /* changes not yet saved */
	struct uci_list saved_delta;  /* changes replayed from delta files */
};

struct uci_section
{
	struct uci_element e;
	struct uci_list options;
	struct uci_package *package;
	bool anonymous;
	char *type;
};

struct uci_option
{
	struct uci_element e;
	struct uci_section *section;
	enum uci_option_type type;
	union {
		struct uci_list list;
		char *string;
	} v;
};

/* One change; e.name is the option (NULL for section changes). */
struct uci_delta
{
	struct uci_element e;
	enum uci_command cmd;
	char *section;
	char *value;
};

struct uci_ptr
{
	enum uci_type target;
	enum {
		UCI_LOOKUP_DONE =     (1 << 0),
		UCI_LOOKUP_COMPLETE = (1 << 1),
		UCI_LOOKUP_EXTENDED = (1 << 2),
	} flags;

	struct uci_package *p;
	struct uci_section *s;
	struct uci_option *o;
	struct uci_element *last;

	const char *package;
	const char *section;
	const char *option;
	const char *value;
};

struct uci_context *uci_alloc_context(void);
void uci_free_context(struct uci_context *ctx);

void uci_perror(struct uci_context *ctx, const char *str);
void uci_get_errorstr(struct uci_context *ctx, char **dest, const char *str);

int uci_import(struct uci_context *ctx, FILE *stream, const char *name,
	       struct uci_package **package, bool single);
int uci_export(struct uci_context *ctx, FILE *stream, struct uci_package *package,
	       bool header);

int uci_load(struct uci_context *ctx, const char *name, struct uci_package **package);
int uci_unload(struct uci_context *ctx, struct uci_package *p);

int uci_lookup_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str, bool extended);

int uci_add_section(struct uci_context *ctx, struct uci_package *p, const char *type,
		    struct uci_section **res);
int uci_set(struct uci_context *ctx, struct uci_ptr *ptr);
int uci_add_list(struct uci_context *ctx, struct uci_ptr *ptr);
int uci_del_list(struct uci_context *ctx, struct uci_ptr *ptr);
int uci_reorder_section(struct uci_context *ctx, struct uci_section *s, int pos);
int uci_rename(struct uci_context *ctx, struct uci_ptr *ptr);
int uci_delete(struct uci_context *ctx, struct uci_ptr *ptr);

int uci_save(struct uci_context *ctx, struct uci_package *p);
int uci_commit(struct uci_context *ctx, struct uci_package **p, bool overwrite);
int uci_list_configs(struct uci_context *ctx, char ***list);

int uci_set_savedir(struct uci_context *ctx, const char *dir);
int uci_set_confdir(struct uci_context *ctx, const char *dir);
int uci_set_conf2dir(struct uci_context *ctx, const char *dir);
int uci_add_delta_path(struct uci_context *ctx, const char *dir);
int uci_revert(struct uci_context *ctx, struct uci_ptr *ptr);

int uci_lookup_next(struct uci_context *ctx, struct uci_element **e, struct uci_list *list,
		    const char *name);
int uci_parse_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str);

/* Iterate over a list of elements (sections of a package, options of a section,
 * items of a list option). */
#define uci_list_to_element_(ptr) \
	((struct uci_element *)((char *)(ptr) - offsetof(struct uci_element, list)))
#define list_to_element(ptr) uci_list_to_element_(ptr)

#define uci_foreach_element(_list, _ptr)			\
	for(_ptr = uci_list_to_element_((_list)->next);		\
		&_ptr->list != (_list);				\
		_ptr = uci_list_to_element_(_ptr->list.next))

/* Like uci_foreach_element, but the current element may be freed. */
#define uci_foreach_element_safe(_list, _tmp, _ptr)		\
	for(_ptr = uci_list_to_element_((_list)->next),		\
		_tmp = uci_list_to_element_(_ptr->list.next);	\
		&_ptr->list != (_list);				\
		_ptr = _tmp, _tmp = uci_list_to_element_(_ptr->list.next))

#define uci_list_empty(list) ((list)->next == (list))

/* Every element record starts with its struct uci_element. */
#define uci_type_backend UCI_TYPE_BACKEND
#define uci_type_delta UCI_TYPE_DELTA
#define uci_type_package UCI_TYPE_PACKAGE
#define uci_type_section UCI_TYPE_SECTION
#define uci_type_option UCI_TYPE_OPTION

#define uci_to_backend(ptr) ((struct uci_backend *)(void *)(ptr))
#define uci_to_delta(ptr) ((struct uci_delta *)(void *)(ptr))
#define uci_to_package(ptr) ((struct uci_package *)(void *)(ptr))
#define uci_to_section(ptr) ((struct uci_section *)(void *)(ptr))
#define uci_to_option(ptr) ((struct uci_option *)(void *)(ptr))

static inline struct uci_section *
uci_lookup_section(struct uci_context *ctx, struct uci_package *p, const char *name)
{
	struct uci_element *e = NULL;
	if (!p || uci_lookup_next(ctx, &e, &p->sections, name) != UCI_OK)
		return NULL;
	return uci_to_section(e);
}

static inline struct uci_option *
uci_lookup_option(struct uci_context *ctx, struct uci_section *s, const char *name)
{
	struct uci_element *e = NULL;
	if (!s || uci_lookup_next(ctx, &e, &s->options, name) != UCI_OK)
		return NULL;
	return uci_to_option(e);
}

static inline const char *
uci_lookup_option_string(struct uci_context *ctx, struct uci_section *s, const char *name)
{
	struct uci_option *o = uci_lookup_option(ctx, s, name);
	if (!o || o->type != UCI_TYPE_STRING)
		return NULL;
	return o->v.string;
}

#ifdef __cplusplus
}
#endif

#endif
