#include "core/uci_package.h"

#include "observe/regular_file.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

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
	// Another program may put a FIFO or a device where the file belongs; opening
	// that to read would wait for a writer. Looked at without blocking first.
	char path[512];
	if (name[0] != '/' && ctx_->confdir &&
	    snprintf(path, sizeof path, "%s/%s", ctx_->confdir, name) < static_cast<int>(sizeof path)) {
		int fd = regular_file_open(path);
		if (fd == REGULAR_FILE_OTHER) {
			char line[600];
			snprintf(line, sizeof line, "%s: %s is not a regular file\n", error_prefix, path);
			ssize_t r = write(STDERR_FILENO, line, strlen(line));
			(void)r;
			return false;
		}
		if (fd >= 0)
			close(fd);
	}
	if (uci_load(ctx_, name, &pkg_) != UCI_OK) {
		pkg_ = nullptr;
		uci_perror(ctx_, error_prefix);
		return false;
	}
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
		uci_perror(ctx_, error_prefix);
		return false;
	}
	return true;
}

bool UciPackage::commit()
{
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
