/*
 * `uci batch` over arbitrary bytes: the input is a config file "pkg" and a
 * batch script, separated by the first NUL byte (without one, the whole input
 * is the script and there is no file). The commands go through the tool as on
 * a router: their tuples, extended section names and values, and the changes
 * they save. Whatever they leave saved must commit: the config as the saved
 * changes show it is the config the committed file shows, and the committed
 * file leaves no change behind. The files live on a private tmpfs.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <getopt.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "fuzz_tmpfs.h"

static char confdir[512], savedir[512], conf[600], delta[600];

static void write_file(const char *path, const uint8_t *data, size_t len)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);

	if (fd < 0 || (len && write(fd, data, len) != (ssize_t)len))
		abort();
	close(fd);
}

/* Runs the tool with the script as its input; its output and its exit code. */
static int run(const char *cmd, const char *arg, const uint8_t *input, size_t input_len,
	       char **out)
{
	char *argv[] = { "uci", "-c", confdir, "-t", savedir, "-C", "", "-q", (char *)cmd, (char *)arg,
			 NULL };
	FILE *in = fmemopen((void *)(input_len ? input : (const uint8_t *)""),
			    input_len ? input_len : 1, "r");
	FILE *saved = stdout, *mem;
	size_t len = 0;
	int ret, err = -1, null;

	if (!in)
		abort();
	if (!input_len)
		fgetc(in);	/* an empty script: at its end at once */
	*out = NULL;
	mem = open_memstream(out, &len);
	if (!mem)
		abort();
	/* "Unknown command" and the like are the tool's, whatever -q says */
	if (!getenv("FUZZ_VERBOSE")) {
		err = dup(2);
		null = open("/dev/null", O_WRONLY);
		dup2(null, 2);
		close(null);
	}
	stdout = mem;
	optind = 0;
	ret = uci_cli_main(arg ? 10 : 9, argv, in);
	stdout = saved;
	fclose(mem);
	fclose(in);
	if (err >= 0) {
		dup2(err, 2);
		close(err);
	}
	return ret;
}

int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	const char *top = fuzz_tmpfs("uci-batch-fuzz");

	(void)argc;
	(void)argv;
	snprintf(confdir, sizeof(confdir), "%s/config", top);
	snprintf(savedir, sizeof(savedir), "%s/save", top);
	snprintf(conf, sizeof(conf), "%s/pkg", confdir);
	snprintf(delta, sizeof(delta), "%s/pkg", savedir);
	if (mkdir(confdir, 0700) || mkdir(savedir, 0700))
		abort();
	return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const uint8_t *sep = memchr(data, 0, size);
	const uint8_t *script = sep ? sep + 1 : data;
	size_t script_len = sep ? size - (size_t)(sep - data) - 1 : size;
	char *out, *saved_view, *committed_view;
	struct stat st;

	unlink(conf);
	unlink(delta);
	if (sep)
		write_file(conf, data, (size_t)(sep - data));

	/* a batch exits 0, whatever its commands did */
	if (run("batch", NULL, script, script_len, &out) != 0)
		abort();
	free(out);

	if (run("show", "pkg", NULL, 0, &saved_view) != 0) {
		/* no file, or one that does not parse: nothing to commit */
		free(saved_view);
		return 0;
	}
	if (run("commit", "pkg", NULL, 0, &out) != 0) {
		/* only a tree whose names would not survive a reload is refused */
		free(out);
		free(saved_view);
		return 0;
	}
	free(out);
	if (stat(delta, &st) == 0 && st.st_size != 0)
		abort();	/* the commit left changes behind */
	if (run("show", "pkg", NULL, 0, &committed_view) != 0)
		abort();	/* the committed file does not load */
	if (strcmp(saved_view, committed_view) != 0)
		abort();	/* a saved change was lost or altered by the commit */
	free(saved_view);
	free(committed_view);
	return 0;
}
