/* uci: command-line front end to libuci (show, get, set, add, delete, commit, ...). */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <uci.h>

/* Settings from the command line plus the libuci context that every command works on. main() owns
   the context and frees it. */
struct cli {
	struct uci_context *ctx;
	const char *appname;
	const char *delim;
	bool quiet;
	bool extended_names; /* show anonymous sections as @type[i] */
	bool commit_disabled;
};

/* Returns 255 as the exit code for wrong usage, distinct from the 1 that cli_error() gives for
   failed operations. */
static int cli_usage(const char *appname)
{
	fprintf(stderr,
		"Usage: %s [<options>] <command> [<arguments>]\n\n"
		"Commands:\n"
		"\tchanges    [<config>]\n"
		"\tcommit     [<config>]\n"
		"\texport     [<config>]\n"
		"\tshow       [<config>[.<section>[.<option>]]]\n"
		"\tget        <config>.<section>[.<option>]\n"
		"\tset        <config>.<section>[.<option>]=<value>\n"
		"\tdelete     <config>.<section>[.<option>]\n"
		"\trename     <config>.<section>[.<option>]=<name>\n"
		"\trevert     <config>\n"
		"\tadd        <config> <section-type>\n"
		"\tadd_list   <config>.<section>.<option>=<string>\n"
		"\tdel_list   <config>.<section>.<option>=<string>\n"
		"\n"
		"Options:\n"
		"\t-c <path>  set the search path for config files (default: /etc/config)\n"
		"\t-C <path>  set the search path for runtime config files (default: /var/run/uci)\n"
		"\t-d <str>   set the delimiter for list values in uci show\n"
		"\t-n         name unnamed sections on export\n"
		"\t-N         don't name unnamed sections\n"
		"\t-p <path>  add a search path for config change files\n"
		"\t-P <path>  add a search path for config change files and use as default\n"
		"\t-t <path>  set the save path for config change files\n"
		"\t-q         quiet mode (don't print error messages)\n"
		"\t-s         force strict mode (stop on parser errors, default)\n"
		"\t-S         disable strict mode\n"
		"\t-X         do not use extended syntax on 'show'\n"
		"\n",
		appname);
	return 255;
}

/* Prints the error held in the context, unless quiet, and returns 1 so that callers can return its
   result directly. */
static int cli_error(struct cli *c)
{
	if (!c->quiet)
		uci_perror(c->ctx, c->appname);
	return 1;
}

/* For failures found here rather than in libuci: the code is stored in the context first because
   uci_perror() reads it from there. */
static int cli_fail(struct cli *c, int code)
{
	c->ctx->err = code;
	return cli_error(c);
}

/* Quotes for the shell. A single quote cannot be escaped inside single quotes, so it closes the
   string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. */
static void cli_quoted(const char *s)
{
	putchar('\'');
	for (; *s; s++) {
		if (*s == '\'')
			fputs("'\\''", stdout);
		else
			putchar(*s);
	}
	putchar('\'');
}

/* Prints one line per option. List items are quoted one by one with the delimiter between them, so
   items a and b give 'a' 'b' by default; an empty list leaves nothing after the equals sign. */
static void cli_print_option(struct cli *c, const char *prefix, struct uci_option *o)
{
	struct uci_element *e;
	bool first = true;

	printf("%s.%s=", prefix, o->e.name);
	if (o->type == UCI_TYPE_STRING) {
		cli_quoted(o->v.string);
	} else {
		uci_foreach_element(&o->v.list, e) {
			if (!first)
				fputs(c->delim, stdout);
			cli_quoted(e->name);
			first = false;
		}
	}
	putchar('\n');
}

/* Takes the name to show separately from the section, since an anonymous section may be shown as
   @type[i]. */
static void cli_print_section(struct cli *c, struct uci_section *s, const char *name)
{
	struct uci_element *e;
	char *prefix;

	if (asprintf(&prefix, "%s.%s", s->package->e.name, name) < 0)
		return;
	printf("%s=%s\n", prefix, s->type);
	uci_foreach_element(&s->options, e)
		cli_print_option(c, prefix, uci_to_option(e));
	free(prefix);
}

static void cli_print_package(struct cli *c, struct uci_package *p)
{
	struct uci_element *e, *prev;

	uci_foreach_element(&p->sections, e) {
		struct uci_section *s = uci_to_section(e);
		char name[300];
		int index = 0;

		if (!s->anonymous || !c->extended_names) {
			cli_print_section(c, s, e->name);
			continue;
		}
		/* The index counts every earlier section of the same type, named ones included. If a named
		   rule section comes first, the anonymous one after it is @rule[1]. */
		uci_foreach_element(&p->sections, prev) {
			if (prev == e)
				break;
			if (!strcmp(uci_to_section(prev)->type, s->type))
				index++;
		}
		snprintf(name, sizeof(name), "@%s[%d]", s->type, index);
		cli_print_section(c, s, name);
	}
}

/* Adapts cli_print_package() to the callback form that cli_each_config() takes. */
static void cli_show_one(struct cli *c, struct uci_package **p)
{
	cli_print_package(c, *p);
}

/* Runs fn over every config in the config directory; a config that does not
 * load is reported and skipped. */
static int cli_each_config(struct cli *c, void (*fn)(struct cli *, struct uci_package **))
{
	/* The list ends with a null pointer, which stops the loop below. */
	char **configs = NULL;

	if (uci_list_configs(c->ctx, &configs) != UCI_OK)
		return cli_error(c);
	for (char **name = configs; *name; name++) {
		struct uci_package *p = NULL;

		if (uci_load(c->ctx, *name, &p) != UCI_OK) {
			cli_error(c);
			continue;
		}
		/* The callback gets the address of p, so the unload below works on whichever package p
		   points to afterwards. */
		fn(c, &p); /* a commit replaces p */
		uci_unload(c->ctx, p);
	}
	free(configs);
	return 0;
}

/* Resolves an argument such as config.section.option, loading the config as needed. libuci splits
   the string in place, so arg must be writable. A lookup succeeds even if the last part does not
   exist, which set needs in order to create it; pass complete as true when the item must already
   be there. */
static int cli_lookup(struct cli *c, struct uci_ptr *ptr, char *arg, bool complete)
{
	if (uci_lookup_ptr(c->ctx, ptr, arg, true) != UCI_OK)
		return cli_error(c);
	if (complete && !(ptr->flags & UCI_LOOKUP_COMPLETE))
		return cli_fail(c, UCI_ERR_NOTFOUND);
	return 0;
}

static int cli_show(struct cli *c, int argc, char **argv)
{
	struct uci_ptr ptr;

	if (argc == 0)
		return cli_each_config(c, cli_show_one);
	if (argc > 1)
		return cli_usage(c->appname);
	if (cli_lookup(c, &ptr, argv[0], true))
		return 1;
	/* The target tells how deep the argument went. The default case is an option, and it rebuilds
	   the config.section prefix that cli_print_section() would otherwise supply. */
	switch (ptr.target) {
	case UCI_TYPE_PACKAGE:
		cli_print_package(c, ptr.p);
		break;
	case UCI_TYPE_SECTION:
		cli_print_section(c, ptr.s, ptr.s->e.name);
		break;
	default: {
		char *prefix;
		if (asprintf(&prefix, "%s.%s", ptr.p->e.name, ptr.s->e.name) < 0)
			return cli_fail(c, UCI_ERR_MEM);
		cli_print_option(c, prefix, ptr.o);
		free(prefix);
	}
	}
	return 0;
}

static int cli_get(struct cli *c, int argc, char **argv)
{
	struct uci_ptr ptr;
	struct uci_element *e;
	bool first = true;

	if (argc != 1)
		return cli_usage(c->appname);
	if (cli_lookup(c, &ptr, argv[0], true))
		return 1;
	switch (ptr.target) {
	/* A section has no value of its own, so its type is printed. */
	case UCI_TYPE_SECTION:
		printf("%s\n", ptr.s->type);
		return 0;
	case UCI_TYPE_OPTION:
		break;
	/* A bare config name resolves, but there is no single value to print for it. */
	default:
		return cli_fail(c, UCI_ERR_INVAL);
	}
	if (ptr.o->type == UCI_TYPE_STRING) {
		printf("%s\n", ptr.o->v.string);
		return 0;
	}
	uci_foreach_element(&ptr.o->v.list, e) {
		if (!first)
			fputs(c->delim, stdout);
		/* Items are quoted only if they contain whitespace, so the items a and "b c" print as a 'b
		   c'. This differs from show, which quotes them all. */
		if (strpbrk(e->name, " \t\r\n"))
			cli_quoted(e->name);
		else
			fputs(e->name, stdout);
		first = false;
	}
	putchar('\n');
	return 0;
}

/* Records pending changes in the save directory; the config file itself is left for commit. */
static int cli_save(struct cli *c, struct uci_package *p)
{
	if (uci_save(c->ctx, p) != UCI_OK)
		return cli_error(c);
	return 0;
}

/* set, delete, rename, add_list, del_list: one change, then saved as a delta. */
static int cli_change(struct cli *c, int (*op)(struct uci_context *, struct uci_ptr *),
		      bool need_value, int argc, char **argv)
{
	struct uci_ptr ptr;

	if (argc != 1)
		return cli_usage(c->appname);
	/* Not required to be complete, because set may name an item that does not exist yet. */
	if (cli_lookup(c, &ptr, argv[0], false))
		return 1;
	/* Catches a missing =value before the operation runs. */
	if (need_value && !ptr.value)
		return cli_fail(c, UCI_ERR_INVAL);
	if (op(c->ctx, &ptr) != UCI_OK)
		return cli_error(c);
	return cli_save(c, ptr.p);
}

static int cli_add(struct cli *c, int argc, char **argv)
{
	struct uci_section *s = NULL;
	struct uci_ptr ptr;

	if (argc != 2)
		return cli_usage(c->appname);
	if (cli_lookup(c, &ptr, argv[0], false))
		return 1;
	/* Only a plain config name will do: a section path or a trailing =value is refused. */
	if (ptr.target != UCI_TYPE_PACKAGE || ptr.value)
		return cli_fail(c, UCI_ERR_INVAL);
	if (uci_add_section(c->ctx, ptr.p, argv[1], &s) != UCI_OK)
		return cli_error(c);
	/* libuci picks the name of the new section, so this output is how the caller learns it. */
	printf("%s\n", s->e.name);
	return cli_save(c, ptr.p);
}

static void cli_commit_one(struct cli *c, struct uci_package **p)
{
	if (uci_commit(c->ctx, p, false) != UCI_OK)
		cli_error(c);
}

static int cli_commit(struct cli *c, int argc, char **argv)
{
	struct uci_ptr ptr;

	if (argc > 1)
		return cli_usage(c->appname);
	/* After -P, commit succeeds without doing anything, so the changes stay in the directory given
	   there. */
	if (c->commit_disabled)
		return 0;
	if (argc == 0)
		return cli_each_config(c, cli_commit_one);
	if (cli_lookup(c, &ptr, argv[0], false))
		return 1;
	if (ptr.target != UCI_TYPE_PACKAGE)
		return cli_fail(c, UCI_ERR_INVAL);
	/* Passes the address of the package pointer because a commit may replace the package. */
	if (uci_commit(c->ctx, &ptr.p, false) != UCI_OK)
		return cli_error(c);
	return 0;
}

/* Prints one line per saved change, with the kind shown by a prefix or by the operator. Removing
   an option gives -config.section.option, and adding to a list gives config.section.option+='x'. */
static void cli_print_changes(struct cli *c, struct uci_package **pp)
{
	struct uci_package *p = *pp;
	struct uci_element *e;

	(void)c;
	uci_foreach_element(&p->saved_delta, e) {
		struct uci_delta *d = uci_to_delta(e);
		const char *op = "=";

		switch (d->cmd) {
		case UCI_CMD_REMOVE:
			putchar('-');
			break;
		case UCI_CMD_RENAME:
			putchar('@');
			break;
		case UCI_CMD_REORDER:
			putchar('^');
			break;
		case UCI_CMD_LIST_ADD:
			op = "+=";
			break;
		case UCI_CMD_LIST_DEL:
			op = "-=";
			break;
		default:
			break;
		}
		printf("%s.%s", p->e.name, d->section);
		/* Changes to a whole section have no option name. */
		if (d->e.name)
			printf(".%s", d->e.name);
		if (d->value) {
			fputs(op, stdout);
			cli_quoted(d->value);
		}
		putchar('\n');
	}
}

static void cli_export_one(struct cli *c, struct uci_package **p)
{
	/* The last argument asks for the package line, which tells the configs apart when several are
	   exported in a row. */
	if (uci_export(c->ctx, stdout, *p, true) != UCI_OK)
		cli_error(c);
}

/* changes and export: one named config or all of them. */
static int cli_per_package(struct cli *c, void (*fn)(struct cli *, struct uci_package **),
			   int argc, char **argv)
{
	struct uci_ptr ptr;

	if (argc > 1)
		return cli_usage(c->appname);
	if (argc == 0)
		return cli_each_config(c, fn);
	if (cli_lookup(c, &ptr, argv[0], false))
		return 1;
	if (ptr.target != UCI_TYPE_PACKAGE)
		return cli_fail(c, UCI_ERR_INVAL);
	fn(c, &ptr.p);
	return 0;
}

static int cli_revert(struct cli *c, int argc, char **argv)
{
	struct uci_ptr ptr;

	if (argc != 1)
		return cli_usage(c->appname);
	if (cli_lookup(c, &ptr, argv[0], false))
		return 1;
	/* libuci drops the saved changes itself, so no cli_save() follows as it does in cli_change(). */
	if (uci_revert(c->ctx, &ptr) != UCI_OK)
		return cli_error(c);
	return 0;
}

/* argc and argv hold only the arguments after the command name, so each command checks its own
   count. The returned value becomes the exit code. */
static int cli_run(struct cli *c, const char *cmd, int argc, char **argv)
{
	if (!strcmp(cmd, "show"))
		return cli_show(c, argc, argv);
	if (!strcmp(cmd, "get"))
		return cli_get(c, argc, argv);
	if (!strcmp(cmd, "set"))
		return cli_change(c, uci_set, true, argc, argv);
	if (!strcmp(cmd, "delete"))
		return cli_change(c, uci_delete, false, argc, argv);
	if (!strcmp(cmd, "rename"))
		return cli_change(c, uci_rename, true, argc, argv);
	if (!strcmp(cmd, "add_list"))
		return cli_change(c, uci_add_list, true, argc, argv);
	if (!strcmp(cmd, "del_list"))
		return cli_change(c, uci_del_list, true, argc, argv);
	if (!strcmp(cmd, "add"))
		return cli_add(c, argc, argv);
	if (!strcmp(cmd, "commit"))
		return cli_commit(c, argc, argv);
	if (!strcmp(cmd, "changes"))
		return cli_per_package(c, cli_print_changes, argc, argv);
	if (!strcmp(cmd, "export"))
		return cli_per_package(c, cli_export_one, argc, argv);
	if (!strcmp(cmd, "revert"))
		return cli_revert(c, argc, argv);
	return cli_usage(c->appname);
}

int main(int argc, char **argv)
{
	struct cli c = { .appname = argv[0], .delim = " ", .extended_names = true };
	int opt, ret;

	c.ctx = uci_alloc_context();
	if (!c.ctx) {
		fprintf(stderr, "Out of memory\n");
		return 1;
	}
	/* Options are applied in the order given: of -n and -N, or -s and -S, the later one wins, and
	   -q does not silence an error from an option before it. Each case that stays in the loop must
	   set ret, as it is checked after the switch. */
	while ((opt = getopt(argc, argv, "c:C:d:nNp:P:t:qsSX")) != -1) {
		switch (opt) {
		case 'c':
			ret = uci_set_confdir(c.ctx, optarg);
			break;
		case 'C':
			ret = uci_set_conf2dir(c.ctx, optarg);
			break;
		case 'd':
			c.delim = optarg;
			ret = UCI_OK;
			break;
		case 'n':
			c.ctx->flags |= UCI_FLAG_EXPORT_NAME;
			ret = UCI_OK;
			break;
		case 'N':
			c.ctx->flags &= ~UCI_FLAG_EXPORT_NAME;
			ret = UCI_OK;
			break;
		case 'p':
			ret = uci_add_delta_path(c.ctx, optarg);
			break;
		case 'P':
			/* The current save directory becomes an extra place to read changes from, and must be
			   added before uci_set_savedir() replaces it. It may be on the list already, so a
			   duplicate is no error. */
			ret = uci_add_delta_path(c.ctx, c.ctx->savedir);
			if (ret == UCI_OK || ret == UCI_ERR_DUPLICATE)
				ret = uci_set_savedir(c.ctx, optarg);
			c.commit_disabled = true;
			break;
		case 't':
			ret = uci_set_savedir(c.ctx, optarg);
			break;
		case 'q':
			c.quiet = true;
			ret = UCI_OK;
			break;
		case 's':
			c.ctx->flags |= UCI_FLAG_STRICT;
			ret = UCI_OK;
			break;
		case 'S':
			c.ctx->flags &= ~UCI_FLAG_STRICT;
			ret = UCI_OK;
			break;
		case 'X':
			c.extended_names = false;
			ret = UCI_OK;
			break;
		default:
			uci_free_context(c.ctx);
			return cli_usage(argv[0]);
		}
		if (ret != UCI_OK) {
			/* Report before freeing the context, which holds the error. The libuci code in ret is
			   replaced by the exit code 1. */
			ret = cli_error(&c);
			uci_free_context(c.ctx);
			return ret;
		}
	}
	if (optind >= argc) {
		uci_free_context(c.ctx);
		return cli_usage(argv[0]);
	}
	/* optind is the index of the command. For "uci -q get a.b.c", argc is 4 and optind 2, so the
	   command is get with one argument. */
	ret = cli_run(&c, argv[optind], argc - optind - 1, argv + optind + 1);
	uci_free_context(c.ctx);
	return ret;
}
