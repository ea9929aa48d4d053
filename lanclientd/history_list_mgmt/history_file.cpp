#include "history_list_mgmt/history_file.h"

#include "core/diag.h"
#include "core/error_log.h"
#include "core/heap_buffer.h"
#include "core/text_copy.h"
#include "core/unique_fd.h"
#include "observe/regular_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char config_dir[256] = "/etc/config";

}  // namespace

void history_config_dir_set(const char *dir)
{
	copy_text(config_dir, sizeof config_dir, dir);
}

const char *history_config_dir()
{
	return config_dir;
}

namespace {

bool history_path(char *path, size_t size)
{
	return snprintf(path, size, "%s/%s", config_dir, HISTORY_PACKAGE) < static_cast<int>(size);
}

void history_file_say(const char *what)
{
	char line[200];
	snprintf(line, sizeof line, "lanclientd: history_list: %s\n", what);
	diag_write(line);
}

// A descriptor of the directory holding path, for making a rename durable.
void sync_directory_of(const char *path)
{
	char copy[PATH_MAX];
	copy_text(copy, sizeof copy, path);
	UniqueFd dir{open(dirname(copy), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
	if (dir.fd >= 0)
		fsync(dir.fd);
}

// Reads at most HISTORY_FILE_MAX + 1 bytes, one more than allowed to tell a file
// at the limit from a larger one, into a buffer sized by the file as it stands
// (a few kilobytes) and grown only when it grew meanwhile. Bytes read, or -1.
long read_bounded(int fd, HeapArray<char> &text)
{
	struct stat st;
	size_t room = HISTORY_FILE_MAX + 1;
	if (fstat(fd, &st) == 0 && st.st_size >= 0 && static_cast<size_t>(st.st_size) < HISTORY_FILE_MAX)
		room = static_cast<size_t>(st.st_size) + 1;
	if (!text.allocate(room))
		return -1;
	size_t len = 0;
	for (;;) {
		long n = regular_file_read(fd, text.data() + len, room - len);
		if (n < 0)
			return -1;
		len += static_cast<size_t>(n);
		if (len < room || room == HISTORY_FILE_MAX + 1)
			return static_cast<long>(len);
		room = room * 2 < HISTORY_FILE_MAX + 1 ? room * 2 : HISTORY_FILE_MAX + 1;
		if (!text.resize(room))
			return -1;
	}
}

}  // namespace

bool history_file_load(UciPackage &file)
{
	char path[320];
	if (!history_path(path, sizeof path))
		return false;
	UniqueFd fd{regular_file_open(path)};
	if (fd.fd == REGULAR_FILE_MISSING) {
		history_file_say(strerror(errno));
		return false;
	}
	if (fd.fd == REGULAR_FILE_OTHER) {
		history_file_say("not a regular file, not read; the history is kept in memory only");
		return false;
	}
	HeapArray<char> text;
	long len = read_bounded(fd.fd, text);
	if (len < 0) {
		history_file_say("cannot be read");
		return false;
	}
	if (static_cast<size_t>(len) > HISTORY_FILE_MAX) {
		history_file_say("larger than 1048576 bytes, not read; the history is kept in memory only");
		return false;
	}
	return file.import_text(HISTORY_PACKAGE, text.data(), static_cast<size_t>(len), "lanclientd: history_list");
}

bool history_file_commit(UciPackage &file)
{
	char path[320];
	if (!file.package() || !history_path(path, sizeof path))
		return false;
	// A symbolic link is followed, as uci does: its target is replaced.
	char *target = realpath(path, nullptr);
	struct stat st;
	if (!target || stat(target, &st) != 0 || !S_ISREG(st.st_mode)) {
		free(target);
		return false;
	}
	char tmp[PATH_MAX];
	char dir[PATH_MAX];
	copy_text(dir, sizeof dir, target);
	bool ok = snprintf(tmp, sizeof tmp, "%s/%sXXXXXX", dirname(dir), HISTORY_TEMP_PREFIX) < static_cast<int>(sizeof tmp);
	int fd = ok ? mkostemp(tmp, O_CLOEXEC) : -1;
	ok = fd >= 0;
	FILE *f = ok ? fdopen(fd, "w") : nullptr;
	if (ok && !f)
		close(fd);
	ok = f && uci_export(file.context(), f, file.package(), false) == UCI_OK && fflush(f) == 0 &&
	     fsync(fd) == 0 && fchmod(fd, st.st_mode & 07777) == 0;
	if (f && fclose(f) != 0)
		ok = false;
	if (ok)
		ok = rename(tmp, target) == 0;
	if (!ok && fd >= 0)
		unlink(tmp);
	if (ok)
		sync_directory_of(target);
	free(target);
	return ok;
}

void history_temp_files_remove()
{
	DIR *d = opendir(config_dir);
	if (!d)
		return;
	size_t prefix = strlen(HISTORY_TEMP_PREFIX);
	while (struct dirent *e = readdir(d)) {
		if (strncmp(e->d_name, HISTORY_TEMP_PREFIX, prefix) != 0 || !e->d_name[prefix])
			continue;
		struct stat st;
		if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
			unlinkat(dirfd(d), e->d_name, 0);
	}
	closedir(d);
}

void history_file_create_if_missing()
{
	char path[320];
	struct stat st;
	if (!history_path(path, sizeof path) || lstat(path, &st) == 0 || errno != ENOENT)
		return;
	// Created whole or not at all: an empty file has nothing to tear.
	UniqueFd fd{open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
	if (fd.fd < 0) {
		history_file_say("missing and cannot be created; the history is kept in memory only");
		return;
	}
	fsync(fd.fd);
	sync_directory_of(path);
	history_file_say("missing, created empty");
}

int uci_set_by_string(uci_context *ctx, const char *package, const char *assignment)
{
	if (!ctx || !package || !assignment) {
		HISTORY_ERROR("uci_set_by_string", "input paras invalid.");
		return 0;
	}
	// uci_lookup_ptr cuts the text up in place and the pointer refers into it.
	char text[UCI_ASSIGNMENT_SIZE];
	copy_text(text, sizeof text, assignment);
	struct uci_ptr ptr = {};
	// The section must already exist, while a missing option is created by uci_set. The package
	// comparison refuses an assignment aimed at another package.
	if (uci_lookup_ptr(ctx, &ptr, text, true) != UCI_OK || !ptr.s || strcmp(ptr.package, package) != 0) {
		HISTORY_ERROR("uci_set_by_string", "uci_lookup_ptr != UCI_OK");
		return 0;
	}
	if (uci_set(ctx, &ptr) != UCI_OK) {
		HISTORY_ERROR("uci_set_by_string", "uci_set != UCI_OK");
		return 0;
	}
	return 1;
}

// Finds the first section whose mac option matches, ignoring case, and copies out its name.
// Without a match name_out is left untouched.
int uci_dev_mac_in_cfg_file(uci_context *ctx, uci_package *package, const char *mac_text,
			    char name_out[SECTION_NAME_SIZE])
{
	if (!ctx || !package)
		return 0;
	uci_element *e;
	uci_foreach_element(&package->sections, e) {
		const char *mac = uci_lookup_option_string(ctx, uci_to_section(e), "mac");
		if (mac && strcasecmp(mac, mac_text) == 0) {
			copy_text(name_out, SECTION_NAME_SIZE, e->name);
			return 1;
		}
	}
	return 0;
}

int history_option_set(UciPackage &file, const char *section, const char *option, const char *value)
{
	char assignment[UCI_ASSIGNMENT_SIZE];
	int n = snprintf(assignment, sizeof assignment, "%s.%s.%s=%s", HISTORY_PACKAGE, section, option, value);
	// An assignment that does not fit is refused, since a cut one would store a shortened value.
	if (n < 0 || static_cast<size_t>(n) >= sizeof assignment) {
		HISTORY_ERROR("uci_set_by_string", "input paras invalid.");
		return 0;
	}
	return uci_set_by_string(file.context(), HISTORY_PACKAGE, assignment);
}

int history_option_set_number(UciPackage &file, const char *section, const char *option, long long value)
{
	// Wider than a long: on the router a long has 32 bits, and the u32 times
	// from 2038-01-19 03:14:08 UTC on would be written negative.
	char text[24];
	snprintf(text, sizeof text, "%lld", value);
	return history_option_set(file, section, option, text);
}

int history_section_add(UciPackage &file, char name_out[SECTION_NAME_SIZE])
{
	uci_section *s = nullptr;
	if (!file.package() || uci_add_section(file.context(), file.package(), HISTORY_SECTION_TYPE, &s) != UCI_OK || !s)
		return 0;
	// The new section is anonymous; its generated name is what history_option_set needs to fill
	// it.
	copy_text(name_out, SECTION_NAME_SIZE, s->e.name);
	return 1;
}

int history_section_delete(UciPackage &file, const char *section, const char *operation)
{
	char text[UCI_ASSIGNMENT_SIZE];
	snprintf(text, sizeof text, "%s.%s", HISTORY_PACKAGE, section);
	struct uci_ptr ptr = {};
	// A look-up can succeed without finding the section, so the COMPLETE flag is checked as well;
	// deleting an absent section is logged under the caller's operation and returns 0.
	if (uci_lookup_ptr(file.context(), &ptr, text, true) != UCI_OK || !(ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE)) {
		HISTORY_ERROR(operation, "uci_lookup_ptr != UCI_OK");
		return 0;
	}
	if (uci_delete(file.context(), &ptr) != UCI_OK) {
		HISTORY_ERROR(operation, "uci_delete != UCI_OK");
		return 0;
	}
	return 1;
}
