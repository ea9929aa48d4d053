/* Packages on disk: loading, delta files (uci_save) and atomic commits. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "uci_internal.h"

int (*uci_commit_before_rename_hook)(const char *tmp_path);

static char *uci_join(const char *dir, const char *name)
{
	char *path;

	if (asprintf(&path, "%s/%s", dir, name) < 0)
		return NULL;
	return path;
}

int uci_read_fd(int fd, char **buf, size_t *len)
{
	size_t cap = 4096, n = 0;
	char *data = malloc(cap);

	if (!data)
		return UCI_ERR_MEM;
	if (lseek(fd, 0, SEEK_SET) < 0 && errno != ESPIPE) {
		free(data);
		return UCI_ERR_IO;
	}
	for (;;) {
		ssize_t r;

		if (n == cap) {
			char *more = realloc(data, cap * 2);
			if (!more) {
				free(data);
				return UCI_ERR_MEM;
			}
			data = more;
			cap *= 2;
		}
		r = read(fd, data + n, cap - n);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0) {
			free(data);
			return UCI_ERR_IO;
		}
		if (r == 0)
			break;
		n += (size_t)r;
	}
	*buf = data;
	*len = n;
	return UCI_OK;
}

/* ------------------------------------------------------------ delta files */

static const char uci_delta_prefix[] = {
	[UCI_CMD_ADD] = '+',
	[UCI_CMD_REMOVE] = '-',
	[UCI_CMD_CHANGE] = 0,
	[UCI_CMD_RENAME] = '@',
	[UCI_CMD_REORDER] = '^',
	[UCI_CMD_LIST_ADD] = '|',
	[UCI_CMD_LIST_DEL] = '~',
};

int uci_write_delta_line(FILE *f, const char *pkg, struct uci_delta *d)
{
	if (uci_delta_prefix[d->cmd])
		fputc(uci_delta_prefix[d->cmd], f);
	uci_write_word(f, pkg);
	fprintf(f, ".%s", d->section);
	if (d->e.name)
		fprintf(f, ".%s", d->e.name);
	if (d->value) {
		fputc('=', f);
		uci_write_quoted(f, d->value);
	}
	fputc('\n', f);
	return ferror(f) ? UCI_ERR_IO : UCI_OK;
}

static enum uci_command uci_delta_command(char c)
{
	for (int cmd = 0; cmd < __UCI_CMD_MAX; cmd++) {
		if (uci_delta_prefix[cmd] && uci_delta_prefix[cmd] == c)
			return (enum uci_command)cmd;
	}
	return UCI_CMD_CHANGE;
}

/* A replayed "+pkg.name='type'" recreates the anonymous section under its name. */
static int uci_replay_add(struct uci_context *ctx, struct uci_ptr *ptr)
{
	struct uci_section *s;

	if (!ptr->section || ptr->option || !ptr->value || !uci_valid_type(ptr->value) ||
	    !uci_valid_name(ptr->section))
		return UCI_ERR_INVAL;
	if (ptr->s)
		return uci_set(ctx, ptr);
	s = uci_section_new(ptr->p, ptr->value, ptr->section);
	if (!s)
		return UCI_ERR_MEM;
	s->anonymous = true;
	return UCI_OK;
}

static int uci_replay_one(struct uci_context *ctx, struct uci_package *p, enum uci_command cmd,
			  char *tuple)
{
	struct uci_ptr ptr;
	long pos;

	if (uci_parse_ptr(ctx, &ptr, tuple) != UCI_OK || strcmp(ptr.package, p->e.name) ||
	    !ptr.section)
		return UCI_ERR_PARSE;
	ptr.p = p;
	if (uci_lookup_internal(ctx, &ptr, true) != UCI_OK)
		return ctx->err;
	switch (cmd) {
	case UCI_CMD_ADD:
		return uci_replay_add(ctx, &ptr);
	case UCI_CMD_REMOVE:
		return uci_delete(ctx, &ptr);
	case UCI_CMD_CHANGE:
		return uci_set(ctx, &ptr);
	case UCI_CMD_RENAME:
		return uci_rename(ctx, &ptr);
	case UCI_CMD_REORDER:
		if (!ptr.s || !ptr.value)
			return UCI_ERR_INVAL;
		pos = strtol(ptr.value, NULL, 10);
		return uci_reorder_section(ctx, ptr.s, pos < 0 || pos > INT_MAX ? 0 : (int)pos);
	case UCI_CMD_LIST_ADD:
		return uci_add_list(ctx, &ptr);
	case UCI_CMD_LIST_DEL:
		return uci_del_list(ctx, &ptr);
	default:
		return UCI_ERR_INVAL;
	}
}

/* The change of one delta line ("-pkg.sec", "pkg.sec.opt='v'", ...), cut out in place. */
static int uci_delta_line(struct uci_reader *r, enum uci_command *cmd, char **tuple)
{
	size_t ofs;
	char *word;

	if (uci_reader_next_arg(r, true, false, false, &ofs) < 0 ||
	    uci_reader_assert_eol(r, true) < 0)
		return -1;
	word = r->buf + ofs;
	*cmd = uci_delta_command(word[0]);
	*tuple = *cmd == UCI_CMD_CHANGE ? word : word + 1;
	return 0;
}

/* Applies every well-formed line of one delta file; malformed ones are skipped. */
static int uci_replay_text(struct uci_context *ctx, struct uci_package *p, const char *buf,
			   size_t len)
{
	struct uci_reader r;
	int applied = 0;

	uci_reader_init(&r, buf, len, NULL);
	while (!uci_reader_at_end(&r)) {
		enum uci_command cmd;
		char *tuple, *copy;

		r.pos = 0;
		if (!uci_reader_getln(&r, 0))
			break;
		uci_reader_skip_whitespace(&r);
		if (!r.buf[r.pos] || uci_delta_line(&r, &cmd, &tuple) < 0)
			continue;
		/* the tuple is cut up in place: keep an intact copy for saved_delta */
		copy = strdup(tuple);
		if (!copy)
			break;
		if (uci_replay_one(ctx, p, cmd, tuple) == UCI_OK) {
			applied++;
			if (p->ctx->flags & UCI_FLAG_SAVED_DELTA) {
				struct uci_ptr rec;
				if (uci_parse_ptr(ctx, &rec, copy) == UCI_OK)
					uci_delta_add(&p->saved_delta, cmd, rec.section, rec.option,
						      rec.value);
			}
		}
		free(copy);
	}
	uci_reader_free(&r);
	return applied;
}

static int uci_replay_fd(struct uci_context *ctx, struct uci_package *p, int fd)
{
	char *buf;
	size_t len;
	int applied;

	if (uci_read_fd(fd, &buf, &len) != UCI_OK)
		return 0;
	applied = uci_replay_text(ctx, p, buf, len);
	free(buf);
	return applied;
}

int uci_replay_deltas(struct uci_context *ctx, struct uci_package *p, int savedir_fd,
		      int *applied)
{
	struct uci_element *e;
	bool tracked = p->has_delta;
	int count = 0;

	/* replayed changes are on disk already: they must not be recorded again */
	p->has_delta = false;
	uci_foreach_element(&ctx->delta_path, e) {
		if (savedir_fd >= 0 && !strcmp(e->name, ctx->savedir)) {
			count += uci_replay_fd(ctx, p, savedir_fd);
			continue;
		}
		char *path = uci_join(e->name, p->e.name);
		if (!path) {
			p->has_delta = tracked;
			return UCI_ERR_MEM;
		}
		int fd = open(path, O_RDONLY | O_CLOEXEC);
		free(path);
		if (fd < 0)
			continue;
		flock(fd, LOCK_SH);
		count += uci_replay_fd(ctx, p, fd);
		close(fd);
	}
	p->has_delta = tracked;
	if (applied)
		*applied = count;
	return UCI_OK;
}

/* ---------------------------------------------------------------- loading */

static int uci_open_config(const char *path, int flags, int *fd_out)
{
	struct stat st;
	/* non-blocking: opening a FIFO without a writer would wait for one */
	int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, UCI_FILEMODE);

	if (fd < 0)
		return errno == ENOENT || errno == ENOTDIR ? UCI_ERR_NOTFOUND : UCI_ERR_IO;
	if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) ||
	    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) < 0) {
		close(fd);
		return UCI_ERR_NOTFOUND;
	}
	*fd_out = fd;
	return UCI_OK;
}

/* Reads and parses path into a new package named name (not yet in ctx->root). */
static int uci_read_package(struct uci_context *ctx, int fd, const char *name, const char *path,
			    bool has_delta, struct uci_package **out)
{
	struct uci_package *p;
	char *buf;
	size_t len;
	int ret;

	ret = uci_read_fd(fd, &buf, &len);
	if (ret != UCI_OK)
		return uci_fail(ctx, ret);
	ret = uci_parse_package(ctx, name, buf, len, &p);
	free(buf);
	if (ret != UCI_OK)
		return ret;
	if (!(p->path = strdup(path))) {
		uci_package_free(p);
		return uci_fail(ctx, UCI_ERR_MEM);
	}
	p->has_delta = has_delta;
	*out = p;
	return UCI_OK;
}

static bool uci_is_regular(const char *path)
{
	struct stat st;

	return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

/* Where name lives: an explicit path, the runtime overlay, or the config directory. */
static int uci_package_path(struct uci_context *ctx, const char *name, char **path,
			    const char **pkgname, bool *has_delta)
{
	if (name[0] == '/' || !strncmp(name, "./", 2)) {
		const char *slash = strrchr(name, '/');
		*pkgname = slash + 1;
		*has_delta = false;
		*path = strdup(name);
		return *path ? UCI_OK : UCI_ERR_MEM;
	}
	*pkgname = name;
	*has_delta = true;
	if (ctx->conf2dir) {
		*path = uci_join(ctx->conf2dir, name);
		if (!*path)
			return UCI_ERR_MEM;
		if (uci_is_regular(*path))
			return UCI_OK;
		free(*path);
	}
	*path = uci_join(ctx->confdir, name);
	return *path ? UCI_OK : UCI_ERR_MEM;
}

int uci_load(struct uci_context *ctx, const char *name, struct uci_package **package)
{
	struct uci_package *p = NULL;
	const char *pkgname;
	bool has_delta;
	char *path;
	int fd, ret;

	if (!ctx)
		return UCI_ERR_INVAL;
	if (!name || !*name)
		return uci_fail(ctx, UCI_ERR_INVAL);
	ret = uci_package_path(ctx, name, &path, &pkgname, &has_delta);
	if (ret != UCI_OK)
		return uci_fail(ctx, ret);
	if (!uci_valid_type(pkgname)) {
		free(path);
		return uci_fail(ctx, UCI_ERR_INVAL);
	}
	if (uci_find_element(&ctx->root, pkgname)) {
		free(path);
		return uci_fail(ctx, UCI_ERR_DUPLICATE);
	}
	ret = uci_open_config(path, O_RDONLY, &fd);
	if (ret != UCI_OK) {
		free(path);
		return uci_fail(ctx, ret);
	}
	flock(fd, LOCK_SH);
	ret = uci_read_package(ctx, fd, pkgname, path, has_delta, &p);
	close(fd);
	free(path);
	if (ret != UCI_OK)
		return ret;
	if (has_delta && (ret = uci_replay_deltas(ctx, p, -1, NULL)) != UCI_OK) {
		uci_package_free(p);
		return uci_fail(ctx, ret);
	}
	uci_list_add(&ctx->root, &p->e.list);
	if (package)
		*package = p;
	return uci_ok(ctx);
}

int uci_unload(struct uci_context *ctx, struct uci_package *p)
{
	if (!ctx)
		return UCI_ERR_INVAL;
	if (!p)
		return uci_fail(ctx, UCI_ERR_INVAL);
	uci_package_free(p);
	return uci_ok(ctx);
}

/* ----------------------------------------------------------------- saving */

static mode_t uci_mode_of(const char *path, mode_t fallback)
{
	struct stat st;

	if (stat(path, &st) < 0)
		return fallback;
	return st.st_mode & 07777;
}

static int uci_save_deltas(struct uci_context *ctx, struct uci_package *p)
{
	struct uci_element *e;
	struct stat st;
	char *path;
	FILE *f;
	int fd, ret = UCI_OK;

	if (uci_list_empty(&p->delta))
		return UCI_OK;
	if (mkdir(ctx->savedir, uci_mode_of(ctx->confdir, UCI_DIRMODE)) < 0 && errno != EEXIST)
		return UCI_ERR_IO;
	path = uci_join(ctx->savedir, p->e.name);
	if (!path)
		return UCI_ERR_MEM;
	fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, UCI_FILEMODE);
	free(path);
	if (fd < 0)
		return UCI_ERR_IO;
	flock(fd, LOCK_EX);
	if (fstat(fd, &st) < 0) {
		close(fd);
		return UCI_ERR_IO;
	}
	if (st.st_size == 0)
		fchmod(fd, uci_mode_of(p->path, UCI_FILEMODE));
	f = fdopen(fd, "a");
	if (!f) {
		close(fd);
		return UCI_ERR_IO;
	}
	uci_foreach_element(&p->delta, e) {
		if ((ret = uci_write_delta_line(f, p->e.name, uci_to_delta(e))) != UCI_OK)
			break;
	}
	if (fflush(f) != 0 || ret != UCI_OK) {
		/* take back a partial append so that no half change is replayed */
		if (ftruncate(fd, st.st_size) < 0) {
			/* nothing more can be done; the error is reported below */
		}
		ret = UCI_ERR_IO;
	}
	fclose(f);
	if (ret != UCI_OK)
		return ret;
	/* the changes live in the delta file now */
	uci_delta_free_list(&p->delta);
	return UCI_OK;
}

/* Writes p to a temp file next to path and renames it over realpath(path). */
static int uci_write_atomic(struct uci_context *ctx, struct uci_package *p, const char *path)
{
	char *target, *dir_copy, *tmp = NULL;
	mode_t mode;
	FILE *f;
	int fd, ret = UCI_ERR_IO;

	/* never write a file that would not load back as the same sections */
	if (!uci_names_survive_reload(p))
		return UCI_ERR_INVAL;
	target = realpath(path, NULL);
	if (!target)
		return UCI_ERR_IO;
	dir_copy = strdup(path);
	if (!dir_copy || asprintf(&tmp, "%s/.%s.uci-XXXXXX", dirname(dir_copy), p->e.name) < 0) {
		free(dir_copy);
		free(target);
		return UCI_ERR_MEM;
	}
	free(dir_copy);
	mode = uci_mode_of(target, UCI_FILEMODE);
	fd = mkostemp(tmp, O_CLOEXEC);
	if (fd < 0)
		goto out;
	flock(fd, LOCK_EX);
	f = fdopen(fd, "w");
	if (!f) {
		close(fd);
		unlink(tmp);
		goto out;
	}
	if (uci_export(ctx, f, p, false) != UCI_OK || fflush(f) != 0 || fsync(fd) != 0 ||
	    fchmod(fd, mode) != 0 ||
	    (uci_commit_before_rename_hook && uci_commit_before_rename_hook(tmp) != 0) ||
	    rename(tmp, target) != 0) {
		fclose(f);
		unlink(tmp);
		goto out;
	}
	fclose(f);
	ret = UCI_OK;
	/* make the rename itself durable */
	dir_copy = strdup(target);
	if (dir_copy) {
		int dfd = open(dirname(dir_copy), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (dfd >= 0) {
			fsync(dfd);
			close(dfd);
		}
		free(dir_copy);
	}
out:
	free(tmp);
	free(target);
	return ret;
}

/* Packages read from an explicit path (or imported) keep no deltas: saving
 * them writes the file at once. */
static int uci_write_direct(struct uci_context *ctx, struct uci_package *p)
{
	int fd, ret;

	if (!p->path)
		return uci_fail(ctx, UCI_ERR_INVAL);
	fd = open(p->path, O_RDWR | O_CREAT | O_CLOEXEC, UCI_FILEMODE);
	if (fd < 0)
		return uci_fail(ctx, UCI_ERR_IO);
	flock(fd, LOCK_EX);
	ret = uci_write_atomic(ctx, p, p->path);
	close(fd);
	if (ret != UCI_OK)
		return uci_fail(ctx, ret);
	uci_delta_free_list(&p->delta);
	return uci_ok(ctx);
}

int uci_save(struct uci_context *ctx, struct uci_package *p)
{
	int ret;

	if (!ctx)
		return UCI_ERR_INVAL;
	if (!p)
		return uci_fail(ctx, UCI_ERR_INVAL);
	if (!p->has_delta)
		return uci_write_direct(ctx, p);
	ret = uci_save_deltas(ctx, p);
	if (ret != UCI_OK)
		return uci_fail(ctx, ret);
	return uci_ok(ctx);
}

/* Swaps the reloaded package into the old one's place in ctx->root. */
static void uci_replace_package(struct uci_package *old, struct uci_package *fresh)
{
	uci_list_insert(&old->e.list, &fresh->e.list);
	uci_package_free(old);
}

int uci_commit(struct uci_context *ctx, struct uci_package **package, bool overwrite)
{
	struct uci_package *p, *fresh = NULL;
	char *delta_path;
	int fd, delta_fd, applied = 0, ret;

	if (!ctx)
		return UCI_ERR_INVAL;
	if (!package || !*package)
		return uci_fail(ctx, UCI_ERR_INVAL);
	p = *package;
	if (overwrite && !p->path) {
		/* an imported package goes to its place in the config directory */
		p->path = uci_join(ctx->confdir, p->e.name);
		if (!p->path)
			return uci_fail(ctx, UCI_ERR_MEM);
	}
	if (!p->has_delta || overwrite)
		return uci_write_direct(ctx, p);

	ret = uci_open_config(p->path, O_RDWR | O_CREAT, &fd);
	if (ret != UCI_OK)
		return uci_fail(ctx, ret == UCI_ERR_NOTFOUND ? UCI_ERR_IO : ret);
	flock(fd, LOCK_EX);
	ret = uci_save_deltas(ctx, p);
	if (ret != UCI_OK) {
		close(fd);
		return uci_fail(ctx, ret);
	}
	ret = uci_read_package(ctx, fd, p->e.name, p->path, true, &fresh);
	if (ret != UCI_OK) {
		/* the file on disk does not parse: leave it and the deltas alone */
		close(fd);
		return ret;
	}
	delta_path = uci_join(ctx->savedir, p->e.name);
	delta_fd = delta_path ? open(delta_path, O_RDWR | O_CLOEXEC) : -1;
	free(delta_path);
	if (delta_fd >= 0)
		flock(delta_fd, LOCK_EX);
	ret = uci_replay_deltas(ctx, fresh, delta_fd, &applied);
	if (ret == UCI_OK && applied)
		ret = uci_write_atomic(ctx, fresh, p->path);
	if (ret != UCI_OK) {
		/* the old file stays as it was and the deltas stay for a later commit */
		if (delta_fd >= 0)
			close(delta_fd);
		close(fd);
		uci_package_free(fresh);
		return uci_fail(ctx, ret);
	}
	/* only now that the file holds the changes may the delta file forget them */
	if (delta_fd >= 0) {
		if (ftruncate(delta_fd, 0) < 0) {
			/* the changes are in the file; replaying them again is harmless */
		}
		close(delta_fd);
	}
	close(fd);
	uci_delta_free_list(&fresh->saved_delta);
	uci_replace_package(p, fresh);
	*package = fresh;
	return uci_ok(ctx);
}

/* ----------------------------------------------------------- config list */

static int uci_cmp_names(const void *a, const void *b)
{
	return strcmp(*(char *const *)a, *(char *const *)b);
}

int uci_list_configs(struct uci_context *ctx, char ***list)
{
	struct dirent *de;
	char **names = NULL, **out;
	size_t n = 0, cap = 0, bytes = 0;
	DIR *dir;

	if (!ctx)
		return UCI_ERR_INVAL;
	if (!list)
		return uci_fail(ctx, UCI_ERR_INVAL);
	dir = opendir(ctx->confdir);
	if (!dir)
		return uci_fail(ctx, UCI_ERR_NOTFOUND);
	while ((de = readdir(dir))) {
		char *path;

		if (strchr(de->d_name, '.') || !uci_valid_type(de->d_name))
			continue;
		path = uci_join(ctx->confdir, de->d_name);
		if (!path || !uci_is_regular(path)) {
			free(path);
			continue;
		}
		free(path);
		if (n == cap) {
			char **more = realloc(names, (cap = cap ? cap * 2 : 16) * sizeof(*names));
			if (!more)
				break;
			names = more;
		}
		if (!(names[n] = strdup(de->d_name)))
			break;
		bytes += strlen(names[n]) + 1;
		n++;
	}
	closedir(dir);
	if (n)
		qsort(names, n, sizeof(*names), uci_cmp_names);
	/* one block: the pointer array followed by the strings, freed with free() */
	out = malloc((n + 1) * sizeof(*out) + bytes);
	if (out) {
		char *strings = (char *)(out + n + 1);
		for (size_t i = 0; i < n; i++) {
			out[i] = strings;
			strings = stpcpy(strings, names[i]) + 1;
		}
		out[n] = NULL;
	}
	for (size_t i = 0; i < n; i++)
		free(names[i]);
	free(names);
	if (!out)
		return uci_fail(ctx, UCI_ERR_MEM);
	*list = out;
	return uci_ok(ctx);
}

/* Does a delta line (its tuple cut out) concern the section, or the option of it? */
static bool uci_delta_matches(struct uci_context *ctx, char *tuple, const char *section,
			      const char *option)
{
	struct uci_ptr d;

	if (uci_parse_ptr(ctx, &d, tuple) != UCI_OK)
		return false;
	if (!d.section || strcmp(d.section, section))
		return false;
	return !option || (d.option && !strcmp(d.option, option));
}

/* Rewrites the delta file without the lines that concern section (and option). */
static int uci_filter_deltas(struct uci_context *ctx, int fd, const char *section,
			     const char *option)
{
	struct uci_reader r;
	char *buf, *kept;
	size_t len, n = 0;
	int ret;

	ret = uci_read_fd(fd, &buf, &len);
	if (ret != UCI_OK)
		return ret;
	kept = malloc(len + 1);
	if (!kept) {
		free(buf);
		return UCI_ERR_MEM;
	}
	uci_reader_init(&r, buf, len, NULL);
	while (!uci_reader_at_end(&r)) {
		size_t start = r.in_pos;
		enum uci_command cmd;
		char *tuple;

		r.pos = 0;
		if (!uci_reader_getln(&r, 0)) {
			ret = UCI_ERR_MEM;
			break;
		}
		uci_reader_skip_whitespace(&r);
		/* a line that is not a change of that section stays as it was */
		if (r.buf[r.pos] && uci_delta_line(&r, &cmd, &tuple) == 0 &&
		    uci_delta_matches(ctx, tuple, section, option))
			continue;
		memcpy(kept + n, buf + start, r.in_pos - start);
		n += r.in_pos - start;
	}
	uci_reader_free(&r);
	free(buf);
	if (ret == UCI_OK &&
	    (ftruncate(fd, 0) < 0 || lseek(fd, 0, SEEK_SET) < 0 ||
	     (n && write(fd, kept, n) != (ssize_t)n)))
		ret = UCI_ERR_IO;
	free(kept);
	return ret;
}

/*
 * Forgets saved changes: of the whole package, or only those of a section
 * (its options' included) or of one option. Unsaved changes are saved
 * first; a loaded package is loaded again, so that it shows the result.
 */
int uci_revert(struct uci_context *ctx, struct uci_ptr *ptr)
{
	char *package = NULL, *section = NULL, *option = NULL, *path = NULL;
	bool loaded;
	int fd, ret = UCI_OK;

	if (!ctx)
		return UCI_ERR_INVAL;
	if (!ptr || !ptr->package || (ptr->option && !ptr->section))
		return uci_fail(ctx, UCI_ERR_INVAL);
	if (ptr->p && (ret = uci_save(ctx, ptr->p)) != UCI_OK)
		return ret;
	/* the names may live in the package about to be freed */
	package = strdup(ptr->package);
	section = ptr->section ? strdup(ptr->section) : NULL;
	option = ptr->option ? strdup(ptr->option) : NULL;
	path = package ? uci_join(ctx->savedir, package) : NULL;
	if (!path || (ptr->section && !section) || (ptr->option && !option)) {
		ret = UCI_ERR_MEM;
		goto out;
	}
	loaded = ptr->p != NULL;
	if (loaded) {
		/* names an extended lookup took from the package go with it */
		if (ptr->s && ptr->section == ptr->s->e.name)
			ptr->section = NULL;
		if (ptr->o && ptr->option == ptr->o->e.name)
			ptr->option = NULL;
		uci_package_free(ptr->p);
		ptr->p = NULL;
		ptr->s = NULL;
		ptr->o = NULL;
		ptr->last = NULL;
	}
	fd = open(path, O_RDWR | O_CLOEXEC);
	if (fd >= 0) {
		flock(fd, LOCK_EX);
		if (!section)
			ret = ftruncate(fd, 0) < 0 ? UCI_ERR_IO : UCI_OK;
		else
			ret = uci_filter_deltas(ctx, fd, section, option);
		close(fd);
	}
	if (ret == UCI_OK && loaded)
		ret = uci_load(ctx, package, &ptr->p);
	if (ret == UCI_OK)
		ptr->package = ptr->p ? ptr->p->e.name : NULL;
out:
	free(package);
	free(section);
	free(option);
	free(path);
	if (ret != UCI_OK)
		return uci_fail(ctx, ret);
	return uci_ok(ctx);
}
