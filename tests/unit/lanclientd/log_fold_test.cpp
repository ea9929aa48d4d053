// Folding of repeated diagnostics, on a clock the test moves, and the uci load
// errors that are printed once while they last.
#include "core/log_fold.h"
#include "core/uci_package.h"
#include "uci_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> written;

void collect(int fd, const char *text, size_t len)
{
	written.push_back(std::to_string(fd) + " " + std::string(text, len));
}

size_t render_plain(char *out, size_t size, const char *key, const char *note)
{
	return static_cast<size_t>(snprintf(out, size, "%s%s\n", key, note));
}

size_t render_stamped(char *out, size_t size, const char *key, const char *note)
{
	return static_cast<size_t>(snprintf(out, size, "T | %s%s\n", key, note));
}

// What the fold lets through or reports, in order.
struct FoldRun {
	LogFold fold = {};
	void line(int64_t at, const char *key, int fd = 2, LogFoldRender render = render_plain)
	{
		if (log_fold_line(fold, at, fd, key, render, collect))
			collect(fd, (std::string(key) + "\n").c_str(), strlen(key) + 1);
	}
};

TEST(LogFold, ACycleLineIsWrittenOnceCountedEachMinuteAndEnded)
{
	written.clear();
	FoldRun r;
	// Every 10 s cycle for two minutes, then the file appears.
	for (int64_t t = 0; t <= 120000; t += 10000)
		r.line(t, "client_mgmt: dhcp.leases open error.");
	log_fold_tick(r.fold, 200000, collect);
	log_fold_tick(r.fold, 240001, collect);
	EXPECT_EQ(written, (std::vector<std::string>{
				   "2 client_mgmt: dhcp.leases open error.\n",
				   "2 client_mgmt: dhcp.leases open error. [repeated 6 times in the last 60 s]\n",
				   "2 client_mgmt: dhcp.leases open error. [repeated 6 times in the last 60 s]\n",
				   "2 client_mgmt: dhcp.leases open error. [repeats ended: 12 in all over 120 s]\n",
			   }));
}

TEST(LogFold, LinesFoldByStreamAndFormAndAStampedLineIsRebuilt)
{
	written.clear();
	FoldRun r;
	r.line(0, "x", 1);
	r.line(0, "x", 2);
	r.line(0, "x", 1, render_stamped);
	EXPECT_EQ(written.size(), 3u);
	r.line(70000, "x", 1, render_stamped);
	EXPECT_EQ(written.back(), "1 T | x [repeated 1 times in the last 70 s]\n");
	// One line and no repeat: it ends without a word.
	written.clear();
	log_fold_tick(r.fold, 400000, collect);
	EXPECT_EQ(written, (std::vector<std::string>{"1 T | x [repeats ended: 1 in all over 70 s]\n"}));
}

TEST(UciLoadErrors, AnAbsentPackageIsReportedOnceWhileItStaysAbsent)
{
	ConfigDir dir;
	auto load = [&] {
		testing::internal::CaptureStderr();
		UciPackage pkg;
		bool ok = pkg.load(dir.path(), "hivenet", "hivenet");
		std::string err = testing::internal::GetCapturedStderr();
		return std::make_pair(ok, err);
	};
	auto first = load();
	EXPECT_FALSE(first.first);
	EXPECT_EQ(first.second.rfind("hivenet: ", 0), 0u) << first.second;
	EXPECT_EQ(load().second, "") << "the same absence again";
	// Present, then gone again: that is news.
	dir.write("hivenet", "config mesh\n\toption ifname 'mesh0'\n");
	EXPECT_EQ(load(), std::make_pair(true, std::string()));
	std::remove((std::string(dir.path()) + "/hivenet").c_str());
	EXPECT_EQ(load().second, first.second);
	// A broken file is another error than a missing one.
	dir.write("hivenet", "config mesh\n\toption ifname 'unterminated\n");
	EXPECT_NE(load().second, "");
}

}  // namespace
