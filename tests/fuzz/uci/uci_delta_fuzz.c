/*
 * Delta replay and commit over arbitrary bytes. The input is a config file and
 * a delta file separated by the first NUL byte. Whatever loads must commit to
 * a file that loads again to the same tree, with the delta file emptied.
 * The files live on a private tmpfs (fuzz_tmpfs.h).
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <uci.h>

#include "fuzz_tmpfs.h"

static char topdir[400], confdir[512], savedir[512];

static void remove_dirs(void)
{
	char path[600];

	snprintf(path, sizeof(path), "%s/pkg", confdir);
	unlink(path);
	snprintf(path, sizeof(path), "%s/pkg", savedir);
	unlink(path);
	rmdir(confdir);
	rmdir(savedir);
}

static void write_all(const char *dir, const void *data, size_t len)
{
	char path[600];
	int fd;

	snprintf(path, sizeof(path), "%s/pkg", dir);
	fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (fd < 0 || (len && write(fd, data, len) != (ssize_t)len))
		abort();
	close(fd);
}

static bool file_is(const char *dir, const void *data, size_t len)
{
	char path[600], *buf;
	bool same;
	FILE *f;

	snprintf(path, sizeof(path), "%s/pkg", dir);
	f = fopen(path, "rb");
	if (!f)
		abort();
	buf = malloc(len + 1);
	if (!buf)
		abort();
	same = fread(buf, 1, len + 1, f) == len && !memcmp(buf, data, len);
	free(buf);
	fclose(f);
	return same;
}

static struct uci_context *context(void)
{
	struct uci_context *ctx = uci_alloc_context();

	if (!ctx || uci_set_confdir(ctx, confdir) != UCI_OK ||
	    uci_set_savedir(ctx, savedir) != UCI_OK || uci_set_conf2dir(ctx, "") != UCI_OK)
		abort();
	return ctx;
}

static char *export_text(struct uci_context *ctx, struct uci_package *p)
{
	char *text = NULL;
	size_t len = 0;
	FILE *mem = open_memstream(&text, &len);

	if (!mem || uci_export(ctx, mem, p, false) != UCI_OK)
		abort();
	fclose(mem);
	return text;
}

int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	(void)argc;
	(void)argv;
	snprintf(topdir, sizeof(topdir), "%s", fuzz_tmpfs("uci-delta-fuzz"));
	snprintf(confdir, sizeof(confdir), "%s/config", topdir);
	snprintf(savedir, sizeof(savedir), "%s/save", topdir);
	if (mkdir(confdir, 0700) || mkdir(savedir, 0700))
		abort();
	atexit(remove_dirs);
	return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const uint8_t *sep = memchr(data, 0, size);
	size_t conf_len = sep ? (size_t)(sep - data) : size;
	struct uci_context *ctx;
	struct uci_package *p = NULL;
	char *loaded, *reloaded, path[600];
	struct stat st;

	write_all(confdir, data, conf_len);
	write_all(savedir, sep ? sep + 1 : data, sep ? size - conf_len - 1 : 0);

	ctx = context();
	if (uci_load(ctx, "pkg", &p) != UCI_OK) {
		uci_free_context(ctx);
		return 0;
	}
	loaded = export_text(ctx, p);
	if (uci_commit(ctx, &p, false) != UCI_OK) {
		/* only a tree that would not load back may be refused, and then the
		 * file and the delta stay as they were */
		if (ctx->err != UCI_ERR_INVAL || !file_is(confdir, data, conf_len) ||
		    !file_is(savedir, sep ? sep + 1 : data, sep ? size - conf_len - 1 : 0))
			abort();
		free(loaded);
		uci_free_context(ctx);
		return 0;
	}
	uci_free_context(ctx);

	snprintf(path, sizeof(path), "%s/pkg", savedir);
	if (stat(path, &st) != 0 || st.st_size != 0)
		abort(); /* committed changes must leave the delta file */
	ctx = context();
	if (uci_load(ctx, "pkg", &p) != UCI_OK)
		abort(); /* commit wrote a file that does not load */
	reloaded = export_text(ctx, p);
	/* a commit that applied nothing leaves the file (and its names) as it was */
	if (strcmp(loaded, reloaded) != 0)
		abort();
	free(loaded);
	free(reloaded);
	uci_free_context(ctx);
	return 0;
}
