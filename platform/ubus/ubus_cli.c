/*
 * ubus: command line client of the bus: list objects, call methods, listen
 * for and send events, subscribe to notifications, wait for objects and
 * monitor the bus traffic.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <libubox/blobmsg_json.h>

#include "libubus.h"
#include "ubus_cli_format.h"

/* Internal code for "wrong usage"; it equals -UBUS_STATUS_INVALID_ARGUMENT. */
#define CLI_USAGE (-2)

/* Holds the outgoing message. It is separate from ctx->tx_buf, which the library resets for its
   requests: the lookup in cmd_call would otherwise wipe the arguments. */
static struct blob_buf cli_buf;
/* In seconds, turned into milliseconds where it is used. For call and wait_for, 0 means no limit. */
static int cli_timeout = 30;
static bool cli_timeout_set;	/* -t given: listen and subscribe end after it */
static bool cli_simple;
static bool cli_verbose;
/* Bit n is set when message type n was named with -m. */
static uint32_t monitor_mask;
/* Stays -1 unless -M is given, then 0 for received or 1 for transmitted. */
static int monitor_dir = -1;

static void usage(const char *prog)
{
	fprintf(stderr,
		"Usage: %s [<options>] <command> [arguments...]\n"
		"Options:\n"
		" -s <socket>:\t\tSet the unix domain socket to connect to\n"
		" -t <timeout>:\t\tSet the timeout (in seconds) for a command to complete\n"
		" -S:\t\t\tUse simplified output (for scripts)\n"
		" -v:\t\t\tMore verbose output\n"
		" -m <type>:\t\t(for monitor): include a specific message type\n"
		"\t\t\t(can be used more than once)\n"
		" -M <r|t>\t\t(for monitor): only capture received or transmitted traffic\n"
		"\n"
		"Commands:\n"
		" - list [<path>]\t\t\tList objects\n"
		" - call <path> <method> [<message>]\tCall an object method\n"
		" - subscribe <path> [<path>...]\tSubscribe to object(s) notifications\n"
		" - listen [<path>...]\t\t\tListen for events\n"
		" - send <type> [<message>]\t\tSend an event\n"
		" - wait_for <object> [<object>...]\tWait for multiple objects to appear on ubus\n"
		" - monitor\t\t\t\tMonitor ubus traffic\n"
		"\n", prog);
}

/* ----------- list and call ----------- */

static void list_cb(struct ubus_context *ctx, struct ubus_object_data *obj, void *priv)
{
	(void)ctx;
	(void)priv;
	cli_print_object(stdout, obj, cli_verbose);
}

/* Like the other commands, gets just its own arguments, without the command name. main reads the
   result: above 0 is a ubus status still to be printed, CLI_USAGE asks for the usage text, and -1
   is a failure that has been dealt with here. */
static int cmd_list(struct ubus_context *ctx, int argc, char **argv)
{
	if (argc > 1)
		return CLI_USAGE;
	return ubus_lookup(ctx, argc ? argv[0] : NULL, list_cb, NULL);
}

static void call_data_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
	(void)req;
	(void)type;
	cli_print_reply(stdout, msg, cli_simple);
}

static int cmd_call(struct ubus_context *ctx, int argc, char **argv)
{
	uint32_t id;
	int ret, i;

	if (argc < 2 || argc > 3)
		return CLI_USAGE;

	/* Without a message argument the buffer stays empty, which is a call with no arguments. JSON
	   that does not parse ends the command before anything goes over the bus. */
	blob_buf_init(&cli_buf, 0);
	if (argc == 3 && !blobmsg_add_json_from_string(&cli_buf, argv[2]))
		return UBUS_STATUS_PARSE_ERROR;

	ret = ubus_lookup_id(ctx, argv[0], &id);
	if (ret)
		return ret;

	ret = ubus_invoke(ctx, id, argv[1], cli_buf.head, call_data_cb, NULL,
			  cli_timeout * 1000);
	/* On a terminal the positive status goes back to main, which prints a short message; with -S
	   main prints nothing. */
	if (!ret || cli_simple || isatty(fileno(stderr)))
		return ret;

	/* For logs: name the whole call, and return the status negated. */
	fprintf(stderr, "Command failed: ubus call ");
	for (i = 0; i < argc; i++)
		fprintf(stderr, "%s ", argv[i]);
	fprintf(stderr, "(%s)\n", ubus_strerror(ret));
	/* main prints its message for results above 0, so the negated status, say -4 for 4, keeps the
	   failure from being reported twice. */
	return -ret;
}

/* ----------- waiting in the event loop ----------- */

static bool connection_gone;

static void loop_timeout_cb(struct uloop_timeout *t)
{
	(void)t;
	uloop_end();
}

/* The flag tells run_loop why the loop ended; uloop_end alone would look the same as a timeout. */
static void cli_connection_lost(struct ubus_context *ctx)
{
	(void)ctx;
	connection_gone = true;
	uloop_end();
}

/* Runs the loop until the end of the wait (ms > 0), or for ever (0). */
static int run_loop(struct ubus_context *ctx, int ms)
{
	struct uloop_timeout timer = { .cb = loop_timeout_cb };

	ctx->connection_lost = cli_connection_lost;
	ubus_add_uloop(ctx);
	if (ms > 0)
		uloop_timeout_set(&timer, ms);
	uloop_run();
	/* The timer is on this stack and may still be armed if something else ended the loop, so uloop
	   must let go of it before the return. */
	uloop_timeout_cancel(&timer);
	/* A bus that went away is a failure, not the end of the wait. */
	return connection_gone ? UBUS_STATUS_CONNECTION_FAILED : 0;
}

/* The default of 30 seconds does not apply to listening, which goes on without limit unless -t was
   given; -t 5 yields 5000. */
static int listen_ms(void)
{
	return cli_timeout_set ? cli_timeout * 1000 : 0;
}

/* ----------- events ----------- */

static void event_cb(struct ubus_context *ctx, struct ubus_event_handler *ev,
		     const char *type, struct blob_attr *msg)
{
	(void)ctx;
	(void)ev;
	cli_print_event(stdout, type, msg);
}

static int cmd_listen(struct ubus_context *ctx, int argc, char **argv)
{
	/* Static because it stays registered with ctx after this function returns, until main calls
	   ubus_free. The one handler is registered for each pattern in turn. */
	static struct ubus_event_handler listener = { .cb = event_cb };
	static char *all[] = { "*" };
	int ret, i;

	if (argc == 0) {
		argc = 1;
		argv = all;
	}
	for (i = 0; i < argc; i++) {
		ret = ubus_register_event_handler(ctx, &listener, argv[i]);
		if (ret) {
			if (!cli_simple)
				fprintf(stderr, "Error while registering for event '%s': %s\n",
					argv[i], ubus_strerror(ret));
			return -1;
		}
	}
	return run_loop(ctx, listen_ms());
}

static int cmd_send(struct ubus_context *ctx, int argc, char **argv)
{
	if (argc < 1 || argc > 2)
		return CLI_USAGE;

	/* The optional second argument is the event's data as JSON; without it an empty message is
	   sent. */
	blob_buf_init(&cli_buf, 0);
	if (argc == 2 && !blobmsg_add_json_from_string(&cli_buf, argv[1]))
		return UBUS_STATUS_PARSE_ERROR;
	return ubus_send_event(ctx, argv[0], cli_buf.head);
}

/* ----------- subscribe ----------- */

static int notification_cb(struct ubus_context *ctx, struct ubus_object *obj,
			   struct ubus_request_data *req, const char *method,
			   struct blob_attr *msg)
{
	(void)ctx;
	(void)obj;
	(void)req;
	cli_print_event(stdout, method, msg);
	/* Passed on by watch_method_cb, this becomes the status the notifier receives. */
	return 0;
}

static int cmd_subscribe(struct ubus_context *ctx, int argc, char **argv)
{
	/* Static since ctx->objects links to it until the context is freed. It has no new_obj_cb, so
	   the subscriptions are just those made below. */
	static struct ubus_subscriber sub = { .cb = notification_cb };
	uint32_t id;
	int ret, i;

	if (argc < 1) {
		if (!cli_simple)
			fprintf(stderr, "You need to specify an object to subscribe to\n");
		return -1;
	}
	ret = ubus_register_subscriber(ctx, &sub);
	/* Skipped if the registration failed; that error is reported after the loop, under the first
	   path. Inside the loop the first path that fails ends the command, so the objects must exist
	   when it starts. */
	for (i = 0; !ret && i < argc; i++) {
		ret = ubus_lookup_id(ctx, argv[i], &id);
		if (!ret)
			ret = ubus_subscribe(ctx, &sub, id);
		if (ret) {
			if (!cli_simple)
				fprintf(stderr, "Error while registering for event '%s': %s\n",
					argv[i], ubus_strerror(ret));
			return -1;
		}
	}
	if (ret) {
		if (!cli_simple)
			fprintf(stderr, "Error while registering for event '%s': %s\n",
				argv[0], ubus_strerror(ret));
		return -1;
	}
	return run_loop(ctx, listen_ms());
}

/* ----------- wait_for ----------- */

struct wait_data {
	/* Embedded so that wait_event_cb can get from the handler to the rest. pending points to the
	   argument array, and n_pending counts the names not seen yet. */
	struct ubus_event_handler ev;
	char **pending;
	int n_pending;
};

static void wait_check_path(struct wait_data *w, const char *path)
{
	int i;

	/* Removes matches in place, and steps back after each so that the entry moved into the slot is
	   looked at too. With a, b, a pending, the path a first leaves b, a and then b: one object
	   satisfies a name given twice. */
	for (i = 0; i < w->n_pending; i++) {
		if (strcmp(path, w->pending[i]) != 0)
			continue;
		w->n_pending--;
		/* n_pending is already the lower count, so exactly the entries behind i move: 2 of them
		   for i = 0 out of 3. */
		memmove(&w->pending[i], &w->pending[i + 1],
			(size_t)(w->n_pending - i) * sizeof(*w->pending));
		i--;
	}
	/* This can happen during the lookup, before the loop runs; cmd_wait_for tests n_pending for
	   that case and does not enter the loop. */
	if (!w->n_pending)
		uloop_end();
}

static void wait_event_cb(struct ubus_context *ctx, struct ubus_event_handler *ev,
			  const char *type, struct blob_attr *msg)
{
	static const struct blobmsg_policy policy = { "path", BLOBMSG_TYPE_STRING };
	struct wait_data *w = (struct wait_data *)((char *)ev - offsetof(struct wait_data, ev));
	struct blob_attr *path;

	(void)ctx;
	if (strcmp(type, "ubus.object.add") != 0)
		return;
	blobmsg_parse(&policy, 1, &path, blob_data(msg), blob_len(msg));
	if (path)
		wait_check_path(w, blobmsg_get_string(path));
}

static void wait_list_cb(struct ubus_context *ctx, struct ubus_object_data *obj, void *priv)
{
	(void)ctx;
	wait_check_path(priv, obj->path);
}

static int cmd_wait_for(struct ubus_context *ctx, int argc, char **argv)
{
	static struct wait_data w = { .ev = { .cb = wait_event_cb } };
	int ret;

	if (argc < 1)
		return CLI_USAGE;
	/* The argument array itself serves as the work list, and wait_check_path shifts its entries. */
	w.pending = argv;
	w.n_pending = argc;

	/* Listen first, then look: an object that comes in between is seen either way. */
	ret = ubus_register_event_handler(ctx, &w.ev, "ubus.object.add");
	if (ret)
		return ret;
	ret = ubus_lookup(ctx, NULL, wait_list_cb, &w);
	if (ret || !w.n_pending)
		return ret;

	ret = run_loop(ctx, cli_timeout * 1000);
	if (ret)
		return ret;
	/* The loop returns 0 both when the last name was seen and when the timer ran out; what is
	   still pending tells the two apart. */
	return w.n_pending ? UBUS_STATUS_TIMEOUT : 0;
}

/* ----------- monitor ----------- */

static void monitor_cb(struct ubus_context *ctx, uint32_t seq, struct blob_attr *msg)
{
	(void)ctx;
	(void)seq;
	cli_print_monitor(stdout, msg, monitor_mask, monitor_dir);
}

static int cmd_monitor(struct ubus_context *ctx, int argc, char **argv)
{
	int ret;

	(void)argc;
	(void)argv;
	/* Set before the start, so that the first message already has a receiver. */
	ctx->monitor_cb = monitor_cb;
	ret = ubus_monitor_start(ctx);
	if (ret)
		return ret;
	/* Runs without a time limit, even if -t was given. */
	ret = run_loop(ctx, 0);
	/* After a lost connection there is no daemon left to tell. */
	if (!ret)
		ubus_monitor_stop(ctx);
	return ret;
}

/* Maps the first argument to its function. A new command needs a row here and a line in usage,
   which is not built from this table. */
static const struct {
	const char *name;
	int (*run)(struct ubus_context *ctx, int argc, char **argv);
} commands[] = {
	{ "list", cmd_list },
	{ "call", cmd_call },
	{ "listen", cmd_listen },
	{ "send", cmd_send },
	{ "subscribe", cmd_subscribe },
	{ "wait_for", cmd_wait_for },
	{ "monitor", cmd_monitor },
};

int main(int argc, char **argv)
{
	const char *prog = argv[0];
	const char *socket_path = NULL;
	struct ubus_context *ctx;
	/* Keeps this value if no command matches, so an unknown name prints the usage text. */
	int ch, ret = CLI_USAGE;
	size_t i;

	while ((ch = getopt(argc, argv, "vs:t:Sm:M:")) != -1) {
		switch (ch) {
		case 's':
			socket_path = optarg;
			break;
		case 't':
			cli_timeout = atoi(optarg);
			cli_timeout_set = true;
			break;
		case 'S':
			cli_simple = true;
			break;
		case 'v':
			cli_verbose = true;
			break;
		case 'm':
			/* ch can hold the type for a moment, as the next getopt call overwrites it. An unknown
			   name gives a negative value, which must be caught before the shift below. */
			ch = cli_msg_type_by_name(optarg);
			if (ch < 0) {
				usage(prog);
				return 1;
			}
			monitor_mask |= 1u << ch;
			break;
		case 'M':
			if (optarg[0] == 'r') {
				monitor_dir = 0;
			} else if (optarg[0] == 't') {
				monitor_dir = 1;
			} else {
				usage(prog);
				return 1;
			}
			break;
		default:
			usage(prog);
			return 1;
		}
	}
	/* optind is the index of the first argument that is not an option, so argv[0] is now the
	   command name. */
	argc -= optind;
	argv += optind;
	if (argc < 1) {
		usage(prog);
		return 1;
	}

	ctx = ubus_connect(socket_path);
	if (!ctx) {
		if (!cli_simple)
			fprintf(stderr, "Failed to connect to ubus\n");
		return -1;
	}

	for (i = 0; i < ARRAY_SIZE(commands); i++) {
		if (!strcmp(argv[0], commands[i].name)) {
			ret = commands[i].run(ctx, argc - 1, argv + 1);
			break;
		}
	}

	if (ret > 0 && !cli_simple)
		fprintf(stderr, "Command failed: %s\n", ubus_strerror(ret));
	else if (ret == CLI_USAGE)
		usage(prog);

	ubus_free(ctx);
	blob_buf_free(&cli_buf);
	cli_format_free();
	/* The shell sees the low 8 bits: a positive status as it is, -1 as 255 and CLI_USAGE as 254. */
	return ret;
}
