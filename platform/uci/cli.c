/*
 * uci: command-line front end to libuci (show, get, set, add, delete, commit,
 * batch, import, ...), with the original tool's commands, options, messages
 * and exit codes: wrong usage prints the usage text and exits 255, a failed
 * command prints the library's message and exits 1, and no command at all
 * (or an unknown option) prints the usage text and exits 0.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <uci.h>

#include "cli.h"
#include "uci_internal.h"

/* The most words one command of a batch may have. */
#define CLI_MAX_ARGS 4
/* The exit code of wrong usage; usage() is printed for it. */
#define CLI_USAGE 255
/* A batch's "exit". */
#define CLI_EXIT 254

enum cli_cmd {
	CMD_GET,
	CMD_SET,
	CMD_ADD_LIST,
	CMD_DEL_LIST,
	CMD_DEL,
	CMD_RENAME,
	CMD_REVERT,
	CMD_REORDER,
	CMD_SHOW,
	CMD_CHANGES,
	CMD_EXPORT,
	CMD_COMMIT,
	CMD_ADD,
	CMD_IMPORT,
	CMD_HELP,
	CMD_BATCH,
};

struct cli {
	struct uci_context *ctx;
	const char *appname;
	const char *delim;
	FILE *input;		/* batch and import read it: stdin, or -f */
	bool quiet;
	bool extended_names;	/* show anonymous sections as @type[i] */
	bool commit_disabled;	/* -P */
	bool merge;		/* -m */
	bool in_batch;
	struct uci_reader batch;
};

static void cli_usage(const struct cli *c)
{
	fprintf(stderr,
		"Usage: %s [<options>] <command> [<arguments>]\n\n"
		"Commands:\n"
		"\tbatch\n"
		"\texport     [<config>]\n"
		"\timport     [<config>]\n"
		"\tchanges    [<config>]\n"
		"\tcommit     [<config>]\n"
		"\tadd        <config> <section-type>\n"
		"\tadd_list   <config>.<section>.<option>=<string>\n"
		"\tdel_list   <config>.<section>.<option>=<string>\n"
		"\tshow       [<config>[.<section>[.<option>]]]\n"
		"\tget        <config>.<section>[.<option>]\n"
		"\tset        <config>.<section>[.<option>]=<value>\n"
		"\tdelete     <config>.<section>[.<option>[=<index>]]\n"
		"\trename     <config>.<section>[.<option>]=<name>\n"
		"\trevert     <config>[.<section>[.<option>]]\n"
		"\treorder    <config>.<section>=<position>\n"
		"\n"
		"Options:\n"
		"\t-c <path>  set the search path for config files (default: /etc/config)\n"
		"\t-C <path>  set the search path for runtime config files (default: /var/run/uci)\n"
		"\t-d <str>   set the delimiter for list values in uci show\n"
		"\t-f <file>  use <file> as input instead of stdin\n"
		"\t-m         when importing, merge data into an existing package\n"
		"\t-n         name unnamed sections on export (default)\n"
		"\t-N         don't name unnamed sections\n"
		"\t-p <path>  add a search path for config change files\n"
		"\t-P <path>  add a search path for config change files and use as default\n"
		"\t-t <path>  set the save path for config change files\n"
		"\t-q         quiet mode (don't print error messages)\n"
		"\t-s         force strict mode (stop on parser errors, default)\n"
		"\t-S         disable strict mode\n"
		"\t-X         do not use extended syntax on 'show'\n"
		"\n",
		c->appname);
}

static void cli_perror(const struct cli *c)
{
	if (!c->quiet)
		uci_perror(c->ctx, c->appname);
}

/* Reports err as the library would have set it, and fails with 1. */
static int cli_fail(struct cli *c, int err)
{
	c->ctx->err = err;
	cli_perror(c);
	return 1;
}

/* ----------------------------------------------------------------- output */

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

/* `uci get` of an option: the raw value; list items quoted only with blanks. */
static void cli_print_value(struct cli *c, struct uci_option *o)
{
	struct uci_element *e;
	bool first = true;

	if (o->type == UCI_TYPE_STRING) {
		printf("%s\n", o->v.string);
		return;
	}
	uci_foreach_element(&o->v.list, e) {
		if (!first)
			fputs(c->delim, stdout);
		if (strpbrk(e->name, " \t\r\n"))
			cli_quoted(e->name);
		else
			fputs(e->name, stdout);
		first = false;
	}
	putchar('\n');
}

/*
 * The saved changes: "pkg.sec.opt='v'", "-pkg.sec[.opt]" (a list item
 * removed by index too), "pkg.sec.opt+='v'" and "pkg.sec.opt-='v'"; added
 * sections, renames and moves show as plain assignments of their value.
 */
static void cli_print_changes(struct uci_package *p)
{
	struct uci_element *e;

	uci_foreach_element(&p->saved_delta, e) {
		struct uci_delta *d = uci_to_delta(e);
		const char *op = "=";

		if (d->cmd == UCI_CMD_LIST_ADD)
			op = "+=";
		else if (d->cmd == UCI_CMD_LIST_DEL)
			op = "-=";
		printf("%s%s.%s", d->cmd == UCI_CMD_REMOVE ? "-" : "", p->e.name, d->section);
		if (d->e.name)
			printf(".%s", d->e.name);
		if (d->cmd != UCI_CMD_REMOVE && d->value) {
			fputs(op, stdout);
			cli_quoted(d->value);
		}
		putchar('\n');
	}
}

/* ----------------------------------------------------------- the commands */

static void cli_unload_all(struct cli *c)
{
	struct uci_element *e, *tmp;

	uci_foreach_element_safe(&c->ctx->root, tmp, e)
		uci_unload(c->ctx, uci_to_package(e));
}

/* get, set, delete, rename, revert, reorder, add_list, del_list. */
static int cli_section_cmd(struct cli *c, enum cli_cmd cmd, int argc, char **argv)
{
	struct uci_ptr ptr;
	int ret = UCI_OK;
	int index;

	if (argc != 2)
		return CLI_USAGE;
	if (uci_lookup_ptr(c->ctx, &ptr, argv[1], true) != UCI_OK) {
		cli_perror(c);
		return 1;
	}
	if (ptr.value && (cmd == CMD_GET || cmd == CMD_REVERT))
		return 1;

	switch (cmd) {
	case CMD_GET:
		if (!(ptr.flags & UCI_LOOKUP_COMPLETE))
			return cli_fail(c, UCI_ERR_NOTFOUND);
		if (ptr.last->type == UCI_TYPE_SECTION)
			printf("%s\n", ptr.s->type);
		else if (ptr.last->type == UCI_TYPE_OPTION)
			cli_print_value(c, ptr.o);
		return 0;
	case CMD_REVERT:
		/* like the original, whatever the outcome */
		uci_revert(c->ctx, &ptr);
		return 0;
	case CMD_SET:
		ret = uci_set(c->ctx, &ptr);
		break;
	case CMD_ADD_LIST:
		ret = uci_add_list(c->ctx, &ptr);
		break;
	case CMD_DEL_LIST:
		ret = uci_del_list(c->ctx, &ptr);
		break;
	case CMD_RENAME:
		ret = uci_rename(c->ctx, &ptr);
		break;
	case CMD_REORDER: {
		unsigned long pos;

		if (!ptr.s || !ptr.value)
			return cli_fail(c, UCI_ERR_NOTFOUND);
		pos = strtoul(ptr.value, NULL, 10);
		ret = uci_reorder_section(c->ctx, ptr.s, pos > 0x7fffffff ? 0x7fffffff : (int)pos);
		break;
	}
	case CMD_DEL:
		/* "=<index>" picks a list item; anything else is quietly refused */
		if (ptr.value && sscanf(ptr.value, "%d", &index) == 0)
			return 1;
		ret = uci_delete(c->ctx, &ptr);
		break;
	default:
		return CLI_USAGE;
	}
	/* saved as a change, not committed */
	if (ret == UCI_OK)
		ret = uci_save(c->ctx, ptr.p);
	if (ret != UCI_OK) {
		cli_perror(c);
		return 1;
	}
	return 0;
}

/* show, changes, export, commit of one config (or of the config of a tuple). */
static int cli_package_cmd(struct cli *c, enum cli_cmd cmd, char *tuple)
{
	struct uci_ptr ptr;
	int ret = 1;

	if (uci_lookup_ptr(c->ctx, &ptr, tuple, true) != UCI_OK) {
		cli_perror(c);
		return 1;
	}
	switch (cmd) {
	case CMD_CHANGES:
		cli_print_changes(ptr.p);
		break;
	case CMD_COMMIT:
		if (c->commit_disabled)
			break;
		if (uci_commit(c->ctx, &ptr.p, false) != UCI_OK) {
			cli_perror(c);
			goto out;
		}
		break;
	case CMD_EXPORT:
		if (uci_export(c->ctx, stdout, ptr.p, true) != UCI_OK)
			goto out;
		break;
	case CMD_SHOW:
		if (!(ptr.flags & UCI_LOOKUP_COMPLETE)) {
			cli_fail(c, UCI_ERR_NOTFOUND);
			goto out;
		}
		switch (ptr.last->type) {
		case UCI_TYPE_PACKAGE:
			cli_print_package(c, ptr.p);
			break;
		case UCI_TYPE_SECTION:
			cli_print_section(c, ptr.s, ptr.s->e.name);
			break;
		case UCI_TYPE_OPTION: {
			char *prefix;

			if (asprintf(&prefix, "%s.%s", ptr.p->e.name, ptr.s->e.name) < 0)
				goto out;
			cli_print_option(c, prefix, ptr.o);
			free(prefix);
			break;
		}
		default:
			goto out;
		}
		break;
	default:
		goto out;
	}
	ret = 0;
out:
	if (ptr.p)
		uci_unload(c->ctx, ptr.p);
	return ret;
}

/* The package commands without an argument run over every config (exit 0). */
static int cli_packages_cmd(struct cli *c, enum cli_cmd cmd, int argc, char **argv)
{
	char **configs = NULL;

	if (argc > 2)
		return CLI_USAGE;
	if (argc == 2)
		return cli_package_cmd(c, cmd, argv[1]);
	if (uci_list_configs(c->ctx, &configs) != UCI_OK || !configs) {
		cli_perror(c);
		free(configs);
		return 1;
	}
	for (char **name = configs; *name; name++) {
		char *tuple = strdup(*name);

		if (!tuple)
			break;
		cli_package_cmd(c, cmd, tuple);
		free(tuple);
	}
	free(configs);
	return 0;
}

/* add: the new section's name; the exit code is the library's error code. */
static int cli_add(struct cli *c, int argc, char **argv)
{
	struct uci_package *p = NULL;
	struct uci_section *s = NULL;
	int ret;

	if (argc != 3)
		return CLI_USAGE;
	ret = uci_load(c->ctx, argv[1], &p);
	if (ret == UCI_OK)
		ret = uci_add_section(c->ctx, p, argv[2], &s);
	if (ret == UCI_OK)
		ret = uci_save(c->ctx, p);
	if (ret != UCI_OK)
		cli_perror(c);
	else if (s)
		printf("%s\n", s->e.name);
	return ret;
}

/*
 * import [config]: a whole config from the input, which replaces the file;
 * without a name the input names its configs with "package" lines. With -m
 * the input is merged into the existing config as saved changes.
 */
static int cli_import(struct cli *c, int argc, char **argv)
{
	struct uci_package *package = NULL;
	const char *name = argc == 2 ? argv[1] : NULL;
	bool merge = false;
	int ret;

	if (argc > 2)
		return CLI_USAGE;
	if (c->merge) {
		if (!name)
			return CLI_USAGE;	/* a merge needs a config to merge into */
		if (uci_load(c->ctx, name, &package) == UCI_OK)
			merge = true;
		else
			package = NULL;
	}
	ret = uci_import(c->ctx, c->input, name, &package, name != NULL);
	if (ret == UCI_OK) {
		if (merge) {
			ret = uci_save(c->ctx, package);
		} else {
			struct uci_element *e;

			uci_foreach_element(&c->ctx->root, e) {
				struct uci_package *p = uci_to_package(e);

				ret = uci_commit(c->ctx, &p, true);
				e = &p->e;
			}
		}
	}
	if (ret != UCI_OK) {
		cli_perror(c);
		return 1;
	}
	return 0;
}

static int cli_cmd(struct cli *c, int argc, char **argv);

/* One line of a batch: its words, then the command they make. */
static int cli_batch_cmd(struct cli *c)
{
	char *argv[CLI_MAX_ARGS + 1] = { NULL };
	int argc = 0, ret = 0;
	size_t ofs;

	c->batch.pos = 0;
	if (!uci_reader_getln(&c->batch, 0))
		return cli_fail(c, UCI_ERR_MEM);
	for (;;) {
		if (argc == CLI_MAX_ARGS) {
			fprintf(stderr, "Too many arguments\n");
			ret = 1;
			goto out;
		}
		if (uci_reader_next_arg(&c->batch, false, false, false, &ofs) < 0) {
			uci_reader_error(c->ctx, &c->batch);
			cli_perror(c);
			goto out;
		}
		if (!c->batch.buf[ofs])
			break;
		argv[argc] = strdup(c->batch.buf + ofs);
		if (!argv[argc]) {
			ret = cli_fail(c, UCI_ERR_MEM);
			goto out;
		}
		argc++;
	}
	if (argc > 0)
		ret = !strcasecmp(argv[0], "exit") ? CLI_EXIT : cli_cmd(c, argc, argv);
out:
	for (int i = 0; i < argc; i++)
		free(argv[i]);
	return ret;
}

/*
 * batch: one command per line of the input, as on the command line without
 * "uci"; a failed command is reported and the next one runs. "exit" ends
 * it. Exits 0.
 */
static int cli_batch(struct cli *c)
{
	c->in_batch = true;
	uci_reader_init(&c->batch, NULL, 0, c->input);
	while (!uci_reader_at_end(&c->batch)) {
		int ret = cli_batch_cmd(c);

		if (ret == CLI_EXIT)
			break;
		if (ret == CLI_USAGE)
			fprintf(stderr, "Unknown command\n");
		/* every command starts from the files */
		cli_unload_all(c);
	}
	uci_reader_free(&c->batch);
	c->in_batch = false;
	return 0;
}

static const struct {
	const char *name;
	enum cli_cmd cmd;
} cli_commands[] = {
	{ "batch", CMD_BATCH },
	{ "show", CMD_SHOW },
	{ "changes", CMD_CHANGES },
	{ "export", CMD_EXPORT },
	{ "commit", CMD_COMMIT },
	{ "get", CMD_GET },
	{ "set", CMD_SET },
	{ "ren", CMD_RENAME },
	{ "rename", CMD_RENAME },
	{ "revert", CMD_REVERT },
	{ "reorder", CMD_REORDER },
	{ "del", CMD_DEL },
	{ "delete", CMD_DEL },
	{ "import", CMD_IMPORT },
	{ "help", CMD_HELP },
	{ "add", CMD_ADD },
	{ "add_list", CMD_ADD_LIST },
	{ "del_list", CMD_DEL_LIST },
};

/* argv[0] is the command, in any letter case. */
static int cli_cmd(struct cli *c, int argc, char **argv)
{
	for (size_t i = 0; i < sizeof(cli_commands) / sizeof(cli_commands[0]); i++) {
		if (strcasecmp(argv[0], cli_commands[i].name))
			continue;
		switch (cli_commands[i].cmd) {
		case CMD_BATCH:
			return c->in_batch ? CLI_USAGE : cli_batch(c);
		case CMD_SHOW:
		case CMD_CHANGES:
		case CMD_EXPORT:
		case CMD_COMMIT:
			return cli_packages_cmd(c, cli_commands[i].cmd, argc, argv);
		case CMD_IMPORT:
			return cli_import(c, argc, argv);
		case CMD_ADD:
			return cli_add(c, argc, argv);
		case CMD_HELP:
			cli_usage(c);
			return 0;
		default:
			return cli_section_cmd(c, cli_commands[i].cmd, argc, argv);
		}
	}
	return CLI_USAGE;
}

int uci_cli_main(int argc, char **argv, FILE *input)
{
	struct cli c = { .appname = argv[0], .delim = " ", .extended_names = true,
			 .input = input };
	int opt, ret;

	c.ctx = uci_alloc_context();
	if (!c.ctx) {
		fprintf(stderr, "Out of memory\n");
		return 1;
	}
	/* like the original, a directory option that the library refuses is ignored */
	while ((opt = getopt(argc, argv, "c:C:d:f:mnNp:P:qsSt:X")) != -1) {
		switch (opt) {
		case 'c':
			uci_set_confdir(c.ctx, optarg);
			break;
		case 'C':
			uci_set_conf2dir(c.ctx, optarg);
			break;
		case 'd':
			c.delim = optarg;
			break;
		case 'f':
			if (c.input != input) {
				fclose(c.input);
				fprintf(stderr, "Too many input files.\n");
				uci_free_context(c.ctx);
				return 1;
			}
			c.input = fopen(optarg, "r");
			if (!c.input) {
				perror("uci");
				uci_free_context(c.ctx);
				return 1;
			}
			break;
		case 'm':
			c.merge = true;
			break;
		case 'n':
			c.ctx->flags |= UCI_FLAG_EXPORT_NAME;
			break;
		case 'N':
			c.ctx->flags &= ~UCI_FLAG_EXPORT_NAME;
			break;
		case 'p':
			uci_add_delta_path(c.ctx, optarg);
			break;
		case 'P':
			uci_add_delta_path(c.ctx, c.ctx->savedir);
			uci_set_savedir(c.ctx, optarg);
			c.commit_disabled = true;
			break;
		case 'q':
			c.quiet = true;
			break;
		case 's':
			c.ctx->flags |= UCI_FLAG_STRICT;
			break;
		case 'S':
			c.ctx->flags &= ~UCI_FLAG_STRICT;
			c.ctx->flags |= UCI_FLAG_PERROR;
			break;
		case 't':
			uci_set_savedir(c.ctx, optarg);
			break;
		case 'X':
			c.extended_names = false;
			break;
		default:
			cli_usage(&c);
			ret = 0;
			goto out;
		}
	}
	if (optind >= argc) {
		cli_usage(&c);
		ret = 0;
		goto out;
	}
	ret = cli_cmd(&c, argc - optind, argv + optind);
	if (ret == CLI_USAGE)
		cli_usage(&c);
out:
	if (c.input != input)
		fclose(c.input);
	uci_free_context(c.ctx);
	return ret;
}
