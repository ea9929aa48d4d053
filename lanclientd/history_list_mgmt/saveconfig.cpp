/*
 * Runs the platform's configuration save through the shell, at once or from a daily cron line that
 * is added when the crontab lacks it.
 */
#include "history_list_mgmt/saveconfig.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char SAVECONFIG_COMMAND[] = "lua -e 'require(\"luci.sys.config\").saveconfig()'";
// The final & puts just the cron restart in the background, so system() does not wait for it.
const char CRON_APPEND_COMMAND[] =
	"echo \"55 2 * * * lua -e 'require(\\\"luci.sys.config\\\").saveconfig()' \">>/etc/crontabs/root;"
	"/etc/init.d/cron restart &";

bool crontab_mentions_saveconfig()
{
	FILE *f = fopen(ROOT_CRONTAB, "r");
	// A missing crontab counts as having no such line; the append then creates it.
	if (!f)
		return false;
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
