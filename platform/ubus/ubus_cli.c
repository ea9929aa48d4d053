/*
 * ubus: command line client of the bus ("list" and "call").
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <libubox/blobmsg_json.h>

#include "libubus.h"

/* Internal code for "wrong usage"; it equals -UBUS_STATUS_INVALID_ARGUMENT. */
#define CLI_USAGE (-2)

/* Parses the options, connects and runs one command, printing objects for a listing or JSON for
   the replies to a call. Results travel to main as an int: 0 is success, a positive value is a bus
   status for main to report, and negative values stand for wrong usage or a failure already
   reported. cli_buf is shared by call arguments and method printing, so each use starts by
   resetting it. */
static struct blob_buf cli_buf;
/* In seconds, while the library takes milliseconds; with 0 the call waits without limit. */
static int cli_timeout = 30;
static bool cli_simple;
static bool cli_verbose;

static void usage(const char *prog)
{
	fprintf(stderr,
		"Usage: %s [<options>] <command> [arguments...]\n"
		"Options:\n"
		" -s <socket>:\t\tConnect to this unix domain socket\n"
		" -t <timeout>:\t\tSeconds to wait for a call to complete (default 30)\n"
		" -S:\t\t\tCompact output for scripts, no error messages\n"
		" -v:\t\t\tVerbose output (list: show methods)\n"
		"\n"
		"Commands:\n"
		" - list [<path>]\t\t\tList objects\n"
		" - call <path> <method> [<message>]\tCall a method of an object\n"
		"\n", prog);
}

/* Translates the type numbers that signatures carry as INT32 values. Booleans travel as INT8 in
   blobmsg, hence that pairing; types without a case show as "(unknown)". */
static const char *arg_type_name(uint32_t type)
{
	switch (type) {
	case BLOBMSG_TYPE_ARRAY:
		return "Array";
	case BLOBMSG_TYPE_TABLE:
		return "Table";
	case BLOBMSG_TYPE_STRING:
		return "String";
	case BLOBMSG_TYPE_INT32:
		return "Integer";
	case BLOBMSG_TYPE_INT8:
		return "Boolean";
	default:
		return "(unknown)";
	}
}

/* One method of a signature as `"name":{"arg":"Type",...}`. */
static void print_method(struct blob_attr *method)
{
	struct blob_attr *arg;
	size_t len;
	char *json;
	void *tbl;
	int rem;

	blob_buf_init(&cli_buf, 0);
	tbl = blobmsg_open_table(&cli_buf, blobmsg_name(method));
	blobmsg_for_each_attr(arg, method, rem) {
		/* Reading another type as a 32-bit value would be wrong, so such entries are left out. */
		if (blobmsg_type(arg) != BLOBMSG_TYPE_INT32)
			continue;
		blobmsg_add_string(&cli_buf, blobmsg_name(arg),
				   arg_type_name(blobmsg_get_u32(arg)));
	}
	blobmsg_close_table(&cli_buf, tbl);

	json = blobmsg_format_json(cli_buf.head, true);
	if (!json)
		return;
	/* Drop the braces of the enclosing object. */
	len = strlen(json);
	/* Starting at json + 1 and printing len - 2 characters removes both braces: the 10 characters
	   of {"get":{}} become the 8 of "get":{}. */
	if (len >= 2)
		printf("\t%.*s\n", (int)(len - 2), json + 1);
	free(json);
}

/* Called once per object found. Without -v only the path is printed, so scripts get one name per
   line. */
static void list_cb(struct ubus_context *ctx, struct ubus_object_data *obj, void *priv)
{
	struct blob_attr *method;
	int rem;

	(void)ctx;
	(void)priv;
	if (!cli_verbose) {
		printf("%s\n", obj->path);
		return;
	}
	printf("'%s' @%08x\n", obj->path, obj->id);
	if (!obj->signature)
		return;
	blob_for_each_attr(method, obj->signature, rem)
		print_method(method);
}

static int cmd_list(struct ubus_context *ctx, int argc, char **argv)
{
	if (argc > 1)
		return CLI_USAGE;
	return ubus_lookup(ctx, argc ? argv[0] : NULL, list_cb, NULL);
}

/* May run several times for one call. An indent of -1 gives single-line JSON, 0 gives indented
   output. */
static void call_data_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
	char *json;

	(void)req;
	(void)type;
	json = blobmsg_format_json_indent(msg, true, cli_simple ? -1 : 0);
	if (!json)
		return;
	printf("%s\n", json);
	free(json);
}

static int cmd_call(struct ubus_context *ctx, int argc, char **argv)
{
	uint32_t id;
	int ret, i;

	if (argc < 2 || argc > 3)
		return CLI_USAGE;

	/* Arguments are parsed before anything is sent, so malformed JSON fails without bus traffic.
	   Without a message the blob stays empty. */
	blob_buf_init(&cli_buf, 0);
	if (argc == 3 && !blobmsg_add_json_from_string(&cli_buf, argv[2]))
		return UBUS_STATUS_PARSE_ERROR;

	ret = ubus_lookup_id(ctx, argv[0], &id);
	if (ret)
		return ret;

	/* The timeout covers only this step, 30 becoming 30000 ms; the lookup before it has no limit. */
	ret = ubus_invoke(ctx, id, argv[1], cli_buf.head, call_data_cb, NULL,
			  cli_timeout * 1000);
	/* The positive status makes main print the short message, or nothing with -S. */
	if (!ret || cli_simple || isatty(fileno(stderr)))
		return ret;

	/* For logs: name the whole call, and return the status negated. */
	fprintf(stderr, "Command failed: ubus call ");
	for (i = 0; i < argc; i++)
		fprintf(stderr, "%s ", argv[i]);
	fprintf(stderr, "(%s)\n", ubus_strerror(ret));
	/* The negative sign keeps main from printing its own "Command failed" line. Status 4 becomes
	   -4, which a shell sees as 252. */
	return -ret;
}

int main(int argc, char **argv)
{
	const char *prog = argv[0];
	const char *socket_path = NULL;
	struct ubus_context *ctx;
	int ch, ret;

	while ((ch = getopt(argc, argv, "vs:t:S")) != -1) {
		switch (ch) {
		case 's':
			socket_path = optarg;
			break;
		case 't':
			cli_timeout = atoi(optarg);
			break;
		case 'S':
			cli_simple = true;
			break;
		case 'v':
			cli_verbose = true;
			break;
		default:
			usage(prog);
			return 1;
		}
	}
	/* Afterwards argv[0] is the command: for "ubus -t 5 call net get", optind is 3 and argc drops
	   from 6 to 3. */
	argc -= optind;
	argv += optind;
	if (argc < 1) {
		usage(prog);
		return 1;
	}

	/* Connecting comes after the usage check, so a missing command shows the help even when no
	   daemon runs. */
	ctx = ubus_connect(socket_path);
	if (!ctx) {
		if (!cli_simple)
			fprintf(stderr, "Failed to connect to ubus\n");
		return -1;
	}

	if (!strcmp(argv[0], "list"))
		ret = cmd_list(ctx, argc - 1, argv + 1);
	else if (!strcmp(argv[0], "call"))
		ret = cmd_call(ctx, argc - 1, argv + 1);
	else
		ret = CLI_USAGE;

	if (ret > 0 && !cli_simple)
		fprintf(stderr, "Command failed: %s\n", ubus_strerror(ret));
	else if (ret == CLI_USAGE)
		usage(prog);

	ubus_free(ctx);
	blob_buf_free(&cli_buf);
	return ret;
}
