#include "core/uci_package.h"

#include "core/config_snapshot.h"
#include "core/mutex_guard.h"
#include "core/text_copy.h"
#include "observe/regular_file.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// The packages whose last load failed, with the error it gave. Several are
// optional and simply absent on a stock router (sysmode, hivenet, profile),
// and some are loaded again for every new bridge port: the error is printed
// when it first happens and again only when it changes or comes back after
// a successful load.
struct LoadFailure {
	char confdir[64];
	char name[32];
	int error;
};
constexpr int LOAD_FAILURES_MAX = 16;
LoadFailure load_failures[LOAD_FAILURES_MAX];
int load_failure_count;
pthread_mutex_t load_failures_lock = PTHREAD_MUTEX_INITIALIZER;

LoadFailure *find_failure(const char *confdir, const char *name)
{
	for (int i = 0; i < load_failure_count; i++)
		if (strncmp(load_failures[i].confdir, confdir, sizeof load_failures[i].confdir - 1) == 0 &&
		    strncmp(load_failures[i].name, name, sizeof load_failures[i].name - 1) == 0)
			return &load_failures[i];
	return nullptr;
}

// Whether this failure is news (and so to be printed); records it.
bool failure_is_news(const char *confdir, const char *name, int error)
{
	MutexGuard g(load_failures_lock);
	LoadFailure *f = find_failure(confdir, name);
	if (f) {
		bool changed = f->error != error;
		f->error = error;
		return changed;
	}
	if (load_failure_count == LOAD_FAILURES_MAX)
		return true;
	f = &load_failures[load_failure_count++];
	copy_text(f->confdir, sizeof f->confdir, confdir);
	copy_text(f->name, sizeof f->name, name);
	f->error = error;
	return true;
}

// Not a uci error: what stands where the file belongs is no file.
constexpr int NOT_A_REGULAR_FILE = -1;

void failure_cleared(const char *confdir, const char *name)
{
	MutexGuard g(load_failures_lock);
	LoadFailure *f = find_failure(confdir, name);
	if (f)
		*f = load_failures[--load_failure_count];
}

}  // namespace

UciPackage::UciPackage() : ctx_(uci_alloc_context()) {}

UciPackage::~UciPackage()
{
	unload();
	if (ctx_)
		uci_free_context(ctx_);
}

void UciPackage::unload()
{
	if (ctx_ && pkg_)
		uci_unload(ctx_, pkg_);
	pkg_ = nullptr;
}

bool UciPackage::load(const char *confdir, const char *name, const char *error_prefix)
{
	if (!ctx_)
		return false;
	uci_set_confdir(ctx_, confdir);
	return reload(name, error_prefix);
}

bool UciPackage::reload(const char *name, const char *error_prefix)
{
	if (!ctx_)
		return false;
	unload();
	const char *confdir = ctx_->confdir ? ctx_->confdir : "";
	// Another program may put a FIFO or a device where the file belongs; opening
	// that to read would wait for a writer. Looked at without blocking first.
	char path[512];
	const bool path_fits = snprintf(path, sizeof path, "%s/%s", confdir, name) < static_cast<int>(sizeof path);
	if (name[0] != '/' && ctx_->confdir && path_fits) {
		int fd = regular_file_open(path);
		if (fd == REGULAR_FILE_OTHER) {
			if (failure_is_news(confdir, name, NOT_A_REGULAR_FILE)) {
				char line[600];
				snprintf(line, sizeof line, "%s: %s is not a regular file\n", error_prefix, path);
				ssize_t r = write(STDERR_FILENO, line, strlen(line));
				(void)r;
			}
			return false;
		}
		if (fd >= 0)
			close(fd);
	}
	// uci's save directory and runtime overlay hold the pending changes of the
	// system's configuration; a package of another directory (a test's) is read
	// from its own file alone, named by its path.
	const bool system_dir = strcmp(confdir, UCI_CONFIG_DIR) == 0;
	const char *what = name;
	if (!system_dir && name[0] != '/' && ctx_->confdir && path_fits)
		what = path;
	if (uci_load(ctx_, what, &pkg_) != UCI_OK) {
		pkg_ = nullptr;
		if (failure_is_news(confdir, name, ctx_->err))
			uci_perror(ctx_, error_prefix);
		return false;
	}
	failure_cleared(confdir, name);
	return true;
}

bool UciPackage::import_text(const char *name, const char *text, size_t len, const char *error_prefix)
{
	if (!ctx_)
		return false;
	unload();
	// fmemopen needs at least one byte; a lone line end parses as nothing.
	FILE *f = len ? fmemopen(const_cast<char *>(text), len, "r") : fmemopen(const_cast<char *>("\n"), 1, "r");
	if (!f)
		return false;
	int r = uci_import(ctx_, f, name, &pkg_, true);
	fclose(f);
	if (r != UCI_OK) {
		pkg_ = nullptr;
		if (failure_is_news("", name, ctx_->err))
			uci_perror(ctx_, error_prefix);
		return false;
	}
	failure_cleared("", name);
	return true;
}

bool UciPackage::commit()
{
	// libuci may replace the package while committing, hence the pointer to pkg_; look sections up
	// again afterwards.
	return ctx_ && pkg_ && uci_commit(ctx_, &pkg_, false) == UCI_OK;
}

uci_section *UciPackage::section(const char *name) const
{
	return pkg_ ? uci_lookup_section(ctx_, pkg_, name) : nullptr;
}

const char *UciPackage::option(uci_section *s, const char *name) const
{
	return s ? uci_lookup_option_string(ctx_, s, name) : nullptr;
}
