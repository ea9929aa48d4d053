// The lease file and the lease hook file are written by other programs: what
// stands at their paths must never block or swamp a cycle.
#include "core/client_table.h"
#include "observe/hook_file.h"
#include "observe/leases.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>

namespace {

std::string temp_path(const char *name)
{
	const char *dir = getenv("TMPDIR");
	return std::string(dir && *dir ? dir : "/tmp") + "/lanclientd_files_" + std::to_string(getpid()) + "_" + name;
}

const uint8_t MAC1[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01};
const char *LEASE1 = "1700000000 aa:bb:cc:dd:ee:01 192.168.0.10 laptop * 3\n";
const char *HOOK1 = R"([{"mac": "aa:bb:cc:dd:ee:01", "ipaddr": "192.168.0.10", "name": "tv"}])";

struct Scratch {
	std::string path;
	explicit Scratch(const char *name) : path(temp_path(name)) { unlink(path.c_str()); }
	~Scratch() { unlink(path.c_str()); }
};

// Runs a read on another thread: a read that blocks fails the test instead of hanging it.
template <typename F>
int bounded(F read)
{
	auto result = std::async(std::launch::async, read);
	if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
		ADD_FAILURE() << "the read blocked";
		std::_Exit(1);
	}
	return result.get();
}

// Names of the records read, "" when the read failed.
std::string read_leases(const std::string &path)
{
	std::string names;
	int n = bounded([&] {
		HeapArray<LeaseRecord> records;
		if (!records.allocate(LEASE_RECORDS_STEP))
			return -3;
		int count = lease_file_read(records, path.c_str());
		for (int i = 0; i < count; i++)
			names += std::string(records[i].hostname) + " ";
		return count;
	});
	return std::to_string(n) + ": " + names;
}

int hook_found(const std::string &path)
{
	return bounded([&] {
		HookRecord r = {};
		return hook_lookup(&r, MAC1, path.c_str());
	});
}

TEST(OutsideFiles, NoRegularFileIsNeitherWaitedForNorRead)
{
	Scratch fifo("fifo");
	ASSERT_EQ(mkfifo(fifo.path.c_str(), 0600), 0);
	Scratch dir("dir");
	ASSERT_EQ(mkdir(dir.path.c_str(), 0700), 0);
	Scratch zero("zero");
	ASSERT_EQ(symlink("/dev/zero", zero.path.c_str()), 0);
	for (const std::string *p : {&fifo.path, &zero.path}) {
		EXPECT_EQ(read_leases(*p), "0: ") << *p;
		EXPECT_EQ(hook_found(*p), 0) << *p;
	}
	EXPECT_EQ(read_leases(dir.path), "0: ");
	EXPECT_EQ(hook_found(dir.path), 0);
	rmdir(dir.path.c_str());
}

TEST(OutsideFiles, LongLeaseLinesAreNeverReadInPart)
{
	Scratch f("long");
	// Padding is read over; a line too long for the bound is skipped, and nothing
	// of it is read as a line of its own.
	std::string padded = std::string(LEASE1, strlen(LEASE1) - 1) + std::string(3 * LEASE_LINE_MAX, ' ')
		+ "\n" + std::string(LEASE_LINE_MAX, 'x') + " 1 aa:bb:cc:dd:ee:02 192.168.0.11 ghost * 5\n";
	std::ofstream(f.path) << padded << "1 aa:bb:cc:dd:ee:03 192.168.0.12 last\n";
	EXPECT_EQ(read_leases(f.path), "2: laptop last ");
}

TEST(OutsideFiles, LeaseFileIsReadUpToItsBound)
{
	Scratch f("big");
	{
		std::ofstream out(f.path);
		out << LEASE1;
		// One line as long as the whole bound: what follows it is never read.
		out << std::string(LEASE_FILE_MAX, 'x') << "\n";
		for (int i = 0; i < 10; i++)
			out << LEASE1;
	}
	EXPECT_EQ(read_leases(f.path), "1: laptop ");

	Scratch many("many");
	{
		std::ofstream out(many.path);
		for (size_t i = 0; i < LEASE_RECORDS_MAX + 100; i++)
			out << "1 aa:bb:cc:dd:ee:01 1.2.3.4 a * 1\n";
	}
	EXPECT_EQ(read_leases(many.path).substr(0, 6), std::to_string(LEASE_RECORDS_MAX) + ": ");
}

TEST(OutsideFiles, HookFileAboveItsBoundIsNotRead)
{
	Scratch f("hook");
	std::string text = HOOK1;
	std::ofstream(f.path) << text;
	EXPECT_EQ(hook_found(f.path), 1);
	text.insert(text.size() - 1, HOOK_FILE_MAX - text.size(), ' ');
	ASSERT_EQ(text.size(), HOOK_FILE_MAX);
	std::ofstream(f.path) << text;
	EXPECT_EQ(hook_found(f.path), 1);  // at the bound: still read
	std::ofstream(f.path) << text << ' ';
	EXPECT_EQ(hook_found(f.path), 0);
}

TEST(OutsideFiles, OneParsedHookFileServesEveryLookup)
{
	Scratch f("hook_once");
	std::ofstream(f.path) << HOOK1;
	HookFile file;
	hook_file_load(file, f.path.c_str());
	unlink(f.path.c_str());  // later changes of the file do not reach this cycle
	HookRecord r = {};
	ASSERT_EQ(hook_file_lookup(file, &r, MAC1), 1);
	EXPECT_STREQ(r.name, "tv");
	const uint8_t other[6] = {1, 2, 3, 4, 5, 6};
	EXPECT_EQ(hook_file_lookup(file, &r, other), 0);
	HookFile empty;
	EXPECT_EQ(hook_file_lookup(empty, &r, MAC1), 0);
}

}  // namespace
