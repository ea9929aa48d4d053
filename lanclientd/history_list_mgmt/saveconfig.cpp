#include "history_list_mgmt/saveconfig.h"

#include "core/unique_fd.h"
#include "observe/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

const char SAVECONFIG_COMMAND[] = "lua -e 'require(\"luci.sys.config\").saveconfig()'";
// The final & puts just the cron restart in the background, so system() does not wait for it.
const char CRON_APPEND_COMMAND[] =
	"echo \"55 2 * * * lua -e 'require(\\\"luci.sys.config\\\").saveconfig()' \">>/etc/crontabs/root;"
	"/etc/init.d/cron restart &";

}  // namespace

bool crontab_mentions_saveconfig(const char *path)
{
	// cron's file is another program's: a FIFO there must not hold up the start.
	UniqueFd fd{regular_file_open(path)};
	if (fd.fd == REGULAR_FILE_OTHER)
		return true;  // not a crontab the line could be added to
	if (fd.fd < 0)
		return false;
	// Read in blocking mode from here on: it is a regular file.
	fcntl(fd.fd, F_SETFL, fcntl(fd.fd, F_GETFL) & ~O_NONBLOCK);
	// The word may stand anywhere on a line, however long, so it is matched
	// across the reads. No proper start of it ends it again: a mismatch only
	// has to look whether the new byte starts the word.
	static const char word[] = "saveconfig";
	size_t matched = 0;
	char chunk[512];
	long n;
	while ((n = regular_file_read(fd.fd, chunk, sizeof chunk)) > 0) {
		for (long i = 0; i < n; i++) {
			if (chunk[i] == word[matched]) {
				if (++matched == sizeof word - 1)
					return true;
			} else {
				matched = chunk[i] == word[0] ? 1 : 0;
			}
		}
	}
	return false;
}

void ensure_saveconfig_cron()
{
	if (crontab_mentions_saveconfig())
		return;
	int r = system(CRON_APPEND_COMMAND);
	(void)r;
}

namespace {

void shell_saveconfig()
{
	int r = system(SAVECONFIG_COMMAND);
	(void)r;
}

void (*saveconfig_runner)() = shell_saveconfig;

}  // namespace

void run_saveconfig()
{
	saveconfig_runner();
}

void saveconfig_runner_set(void (*run)())
{
	saveconfig_runner = run;
}
