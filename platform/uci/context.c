/* Context life cycle, directories and error reporting. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "uci_internal.h"

/* Manages a context from allocation to release, together with its directories and the last error.
   Failing calls pass their code through uci_fail or uci_fail_parse, which store it in ctx->err and
   hand it back, and uci_perror or uci_get_errorstr turn the stored code into text later. The delta
   path is a list searched in order, and the setters keep the save directory as its last entry. */
static const char *const uci_errstr[] = {
	[UCI_OK] = "Success",
	[UCI_ERR_MEM] = "Out of memory",
	[UCI_ERR_INVAL] = "Invalid argument",
	[UCI_ERR_NOTFOUND] = "Entry not found",
	[UCI_ERR_IO] = "I/O error",
	[UCI_ERR_PARSE] = "Parse error",
	[UCI_ERR_DUPLICATE] = "Duplicate entry",
	[UCI_ERR_UNKNOWN] = "Unknown error",
};

static void uci_drop_parse_error(struct uci_context *ctx)
{
	free(ctx->pctx);
	ctx->pctx = NULL;
}

/* Returns the code it stores, so a caller can fail in one return statement. The parse details are
   dropped for every other code but kept for UCI_ERR_PARSE, so passing a parse error on does not
   lose its line and byte. */
int uci_fail(struct uci_context *ctx, int code)
{
	if (code != UCI_ERR_PARSE)
		uci_drop_parse_error(ctx);
	ctx->err = code;
	return code;
}

/* Only the pointer to reason is stored, so the text must outlive the error, as a string literal
   does. */
int uci_fail_parse(struct uci_context *ctx, const char *reason, int line, int byte)
{
	uci_drop_parse_error(ctx);
	ctx->pctx = calloc(1, sizeof(*ctx->pctx));
	/* Without memory for the details the error is still reported as a parse error, just without a
	   position. */
	if (ctx->pctx) {
		ctx->pctx->reason = reason;
		ctx->pctx->line = line;
		ctx->pctx->byte = byte;
	}
	ctx->err = UCI_ERR_PARSE;
	return UCI_ERR_PARSE;
}

static int uci_path_add(struct uci_list *list, const char *dir)
{
	struct uci_element *e = calloc(1, sizeof(*e));
	if (!e)
		return UCI_ERR_MEM;
	e->type = UCI_TYPE_PATH;
	e->name = strdup(dir);
	if (!e->name) {
		free(e);
		return UCI_ERR_MEM;
	}
	uci_list_add(list, &e->list);
	return UCI_OK;
}

static void uci_path_free(struct uci_element *e)
{
	uci_list_del(&e->list);
	free(e->name);
	free(e);
}

struct uci_context *uci_alloc_context(void)
{
	struct uci_context *ctx = calloc(1, sizeof(*ctx));
	if (!ctx)
		return NULL;
	/* The lists must be ready before anything can fail, because uci_free_context walks them even
	   for a half-built context. */
	uci_list_init(&ctx->root);
	uci_list_init(&ctx->backends);
	uci_list_init(&ctx->delta_path);
	ctx->flags = UCI_FLAG_STRICT | UCI_FLAG_SAVED_DELTA;
	ctx->confdir = strdup(UCI_CONFDIR);
	ctx->savedir = strdup(UCI_SAVEDIR);
	ctx->conf2dir = strdup(UCI_CONF2DIR);
	if (!ctx->confdir || !ctx->savedir || !ctx->conf2dir ||
	    uci_path_add(&ctx->delta_path, UCI_SAVEDIR) != UCI_OK) {
		uci_free_context(ctx);
		return NULL;
	}
	return ctx;
}

void uci_free_context(struct uci_context *ctx)
{
	struct uci_element *e, *tmp;

	if (!ctx)
		return;
	/* Freeing a package also unlinks it from this list, hence the loop variant that fetches the
	   next element beforehand. */
	uci_foreach_element_safe(&ctx->root, tmp, e)
		uci_package_free(uci_to_package(e));
	uci_foreach_element_safe(&ctx->delta_path, tmp, e)
		uci_path_free(e);
	uci_drop_parse_error(ctx);
	free(ctx->confdir);
	free(ctx->savedir);
	free(ctx->conf2dir);
	free(ctx->buf);
	free(ctx);
}

static int uci_replace_dir(struct uci_context *ctx, char **field, const char *dir)
{
	char *copy;

	if (!dir || !*dir)
		return uci_fail(ctx, UCI_ERR_INVAL);
	/* The copy is made before the old string is freed: a failure leaves the field as it was, and
	   dir may even be the field's own string. */
	copy = strdup(dir);
	if (!copy)
		return uci_fail(ctx, UCI_ERR_MEM);
	free(*field);
	*field = copy;
	return uci_ok(ctx);
}

int uci_set_confdir(struct uci_context *ctx, const char *dir)
{
	return uci_replace_dir(ctx, &ctx->confdir, dir);
}

int uci_set_conf2dir(struct uci_context *ctx, const char *dir)
{
	if (dir && !*dir) {
		/* an empty conf2dir switches the runtime overlay off */
		free(ctx->conf2dir);
		ctx->conf2dir = NULL;
		return uci_ok(ctx);
	}
	return uci_replace_dir(ctx, &ctx->conf2dir, dir);
}

/* The save directory moves to the end of the delta search path; directories
 * already on the path (the default /tmp/.uci among them) stay there. */
int uci_set_savedir(struct uci_context *ctx, const char *dir)
{
	struct uci_element *e;
	int ret;

	if (!dir || !*dir)
		return uci_fail(ctx, UCI_ERR_INVAL);
	e = uci_find_element(&ctx->delta_path, dir);
	/* A known directory is moved, not added again, since a second entry would replay its deltas
	   twice. With /tmp/.uci then /a on the path, choosing /tmp/.uci gives /a then /tmp/.uci. */
	if (e) {
		uci_list_del(&e->list);
		uci_list_add(&ctx->delta_path, &e->list);
	} else if ((ret = uci_path_add(&ctx->delta_path, dir)) != UCI_OK) {
		return uci_fail(ctx, ret);
	}
	return uci_replace_dir(ctx, &ctx->savedir, dir);
}

/* Extra delta directories are searched before the save directory. */
int uci_add_delta_path(struct uci_context *ctx, const char *dir)
{
	struct uci_element *e;
	int ret;

	if (!dir || !*dir)
		return uci_fail(ctx, UCI_ERR_INVAL);
	if (uci_find_element(&ctx->delta_path, dir))
		return uci_fail(ctx, UCI_ERR_DUPLICATE);
	ret = uci_path_add(&ctx->delta_path, dir);
	if (ret != UCI_OK)
		return uci_fail(ctx, ret);
	/* keep the save directory last */
	e = uci_find_element(&ctx->delta_path, ctx->savedir);
	/* Deltas are replayed in path order, so the last directory's changes are applied on top of the
	   others. */
	if (e) {
		uci_list_del(&e->list);
		uci_list_add(&ctx->delta_path, &e->list);
	}
	return uci_ok(ctx);
}

static const char *uci_err_text(int err)
{
	if (err < 0 || err >= UCI_ERR_LAST)
		err = UCI_ERR_UNKNOWN;
	return uci_errstr[err];
}

/* Builds "prefix: text", for example "uci: Entry not found", and appends the position for a parse
   error with details. A null context reads as "Invalid argument", the code that calls return when
   they have no context to record it in. */
static void uci_format_error(struct uci_context *ctx, char *buf, size_t size, const char *prefix)
{
	char suffix[256] = "";
	int err = ctx ? ctx->err : UCI_ERR_INVAL;

	if (ctx && err == UCI_ERR_PARSE && ctx->pctx && ctx->pctx->reason)
		snprintf(suffix, sizeof(suffix), " (%s) at line %d, byte %d",
			 ctx->pctx->reason, ctx->pctx->line, ctx->pctx->byte);
	snprintf(buf, size, "%s%s%s%s", prefix ? prefix : "", prefix ? ": " : "",
		 uci_err_text(err), suffix);
}

void uci_perror(struct uci_context *ctx, const char *str)
{
	char buf[1024];

	uci_format_error(ctx, buf, sizeof(buf), str);
	fprintf(stderr, "%s\n", buf);
}

/* The caller owns the string in *dest and releases it with free(); it is NULL if the copy could
   not be allocated. */
void uci_get_errorstr(struct uci_context *ctx, char **dest, const char *str)
{
	char buf[1024];

	if (!dest)
		return;
	uci_format_error(ctx, buf, sizeof(buf), str);
	*dest = strdup(buf);
}
