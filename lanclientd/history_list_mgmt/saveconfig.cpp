#include "history_list_mgmt/saveconfig.h"

#include "observe/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char SAVECONFIG_COMMAND[] = "lua -e 'require(\"luci.sys.config\").saveconfig()'";
const char CRON_APPEND_COMMAND[] =
	"echo \"55 2 * * * lua -e 'require(\\\"luci.sys.config\\\").saveconfig()' \">>/etc/crontabs/root;"
	"/etc/init.d/cron restart &";

bool crontab_mentions_saveconfig()
{
	// cron's file is another program's: a FIFO there must not hold up the start.
	int fd = regular_file_open(ROOT_CRONTAB);
	if (fd == REGULAR_FILE_OTHER)
		return true;  // not a crontab the line could be added to
	FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
	if (!f) {
		if (fd >= 0)
			close(fd);
		return false;
	}
	// Read in blocking mode from here on: it is a regular file.
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
	char piece[100];
	bool found = false;
	while (!found && fgets(piece, sizeof piece, f))
		found = strstr(piece, "saveconfig") != nullptr;
	fclose(f);
	return found;
}

}  // namespace

void ensure_saveconfig_cron()
{
	if (crontab_mentions_saveconfig())
		return;
	int r = system(CRON_APPEND_COMMAND);
	(void)r;
}

void run_saveconfig()
{
	int r = system(SAVECONFIG_COMMAND);
	(void)r;
}
