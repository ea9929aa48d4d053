#include "history_list_mgmt/saveconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string scratch_path()
{
	const char *dir = getenv("TMPDIR");
	return std::string(dir && *dir ? dir : "/tmp") + "/lanclientd_crontab_" + std::to_string(getpid());
}

// The daily save line is added unless a line already mentions saveconfig,
// wherever on the line and however long the line is.
TEST(Crontab, MentionOfSaveconfigAnywhereOnALine)
{
	const std::string long_start(95, '#');
	struct { const char *what; std::string text; bool mentions; } cases[] = {
		{"the daily line", "55 2 * * * lua -e 'require(\"luci.sys.config\").saveconfig()' \n", true},
		{"in a comment", "# saveconfig by hand\n0 1 * * * true\n", true},
		{"across the 99th character", long_start + " saveconfig\n", true},
		{"far into a long line", std::string(5000, 'x') + "saveconfig", true},
		{"after a false start", "savesaveconfig", true},
		{"split over two lines", "save\nconfig\n", false},
		{"a part of it", "0 1 * * * saveconfi\n", false},
		{"empty", "", false},
	};
	const std::string path = scratch_path();
	for (const auto &c : cases) {
		std::ofstream(path) << c.text;
		EXPECT_EQ(crontab_mentions_saveconfig(path.c_str()), c.mentions) << c.what;
	}
	unlink(path.c_str());
	EXPECT_FALSE(crontab_mentions_saveconfig(path.c_str())) << "no crontab";
	// Something else there: no line could be added to it.
	ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
	EXPECT_TRUE(crontab_mentions_saveconfig(path.c_str())) << "a FIFO";
	unlink(path.c_str());
}

}  // namespace
