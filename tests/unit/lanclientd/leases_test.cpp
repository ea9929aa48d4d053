/*
 * Exercises the readers of the lease file and of the JSON hook file, from parsing a single line or
 * MAC up to look-ups over whole files. The file tests write their input to a scratch path named
 * after the process, read it back through the function under test, and remove it at the end.
 * Look-ups are checked for what they return and also for what they leave in the caller's record.
 * One test also captures standard error, so its result depends on the order of its cases.
 */
#include "observe/hook_file.h"
#include "observe/leases.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string temp_path(const char *name)
{
	const char *dir = getenv("TMPDIR");
	// The process id keeps test processes that run at the same time from overwriting each other's
	// files. An empty TMPDIR counts as unset.
	return std::string(dir && *dir ? dir : "/tmp") + "/lanclientd_" + std::to_string(getpid()) + "_" + name;
}

void write_file(const std::string &path, const std::string &text)
{
	// The unnamed stream is destroyed at the end of this statement, which flushes and closes the
	// file before a reader opens it. Opening also truncates, so one path can be reused for several
	// cases.
	std::ofstream(path) << text;
}

TEST(LeaseLine, ParsesColumnsAndSkipsIncompleteLines)
{
	struct {
		const char *line;
		bool ok;
		uint8_t mac[6];
		const char *ip, *name;
		int type;
	} cases[] = {
		{"1700000000 aa:bb:cc:dd:ee:01 192.168.0.10 laptop 01:aa:bb:cc:dd:ee:01 3\n", true,
		 {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01}, "192.168.0.10", "laptop", 3},
		{"1700000000 AA-BB-CC-DD-EE-02 192.168.0.11 phone *\n", true,
		 {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x02}, "192.168.0.11", "phone", -1},
		{"0 1:2:3 192.168.0.12 * *", true, {1, 2, 3, 0, 0, 0}, "192.168.0.12", "*", -1},
		{"1700000000 aa:bb:cc:dd:ee:03\n", false, {}, "", "", -1},
		{"\n", false, {}, "", "", -1},
		{"garbage line here\n", false, {}, "", "", -1},
	};
	for (auto &c : cases) {
		LeaseRecord r;
		// With every byte preset to 0x5a, a field the parser fails to set shows up as garbage. The
		// short MAC "1:2:3" must therefore have its last three bytes zeroed, and an absent sixth
		// column must be stored as -1.
		memset(&r, 0x5a, sizeof r);
		ASSERT_EQ(lease_line_parse(c.line, &r), c.ok) << c.line;
		if (!c.ok)
			continue;
		EXPECT_EQ(memcmp(r.mac, c.mac, 6), 0) << c.line;
		EXPECT_STREQ(r.ip, c.ip);
		EXPECT_STREQ(r.hostname, c.name);
		EXPECT_EQ(r.device_type, c.type);
	}
}

TEST(LeaseLine, LongFieldsAreCutToTheRecord)
{
	std::string name(200, 'n');
	std::string line = "5 aa:bb:cc:dd:ee:01 192.168.100.200 " + name + " id 1\n";
	LeaseRecord r;
	ASSERT_TRUE(lease_line_parse(line.c_str(), &r));
	// Of the 200 characters given, 63 remain, and strlen also relies on the cut name being
	// terminated.
	EXPECT_EQ(strlen(r.hostname), 63u);
}

TEST(LeaseFile, ReadsGrowsAndLooksUp)
{
	std::string path = temp_path("leases");
	std::string text;
	for (int i = 0; i < 70; i++) {
		char line[128];
		snprintf(line, sizeof line, "100 02:00:00:00:00:%02x 192.168.0.%d host%d * %d\n", i, i + 1, i, i % 8);
		text += line;
		if (i == 3)
			text += "malformed\n";
	}
	text += "100 02:00:00:00:01:00 192.168.0.200 star-by-mac-only *\n";
	text += "100 02:00:00:00:02:00 192.168.0.201 * *\n";
	write_file(path, text);

	HeapArray<LeaseRecord> records;
	ASSERT_TRUE(records.allocate(LEASE_RECORDS_STEP));
	int n = lease_file_read(records, path.c_str());
	// 70 generated lines plus the two below the loop give 72; the malformed line after host3 adds
	// no record and does not stop the reading. The check is fatal because n bounds the look-ups
	// that follow.
	ASSERT_EQ(n, 72);
	EXPECT_GE(records.capacity(), 72u);

	ClientEntry e{};
	const uint8_t mac5[6] = {2, 0, 0, 0, 0, 5};
	EXPECT_EQ(lease_name_lookup(records.data(), n, mac5, &e, "10.9.9.9"), 1);
	EXPECT_STREQ(e.hostname, "host5");
	// By address when the MAC is unknown; an exact address, not a prefix.
	const uint8_t other[6] = {9, 9, 9, 9, 9, 9};
	EXPECT_EQ(lease_name_lookup(records.data(), n, other, &e, "192.168.0.1"), 1);
	EXPECT_STREQ(e.hostname, "host0");
	EXPECT_EQ(lease_name_lookup(records.data(), n, other, &e, "192.168.0.250"), 0);
	// The entry still held "host0" from the look-up before, so an empty name shows that a failed
	// look-up clears it.
	EXPECT_STREQ(e.hostname, "");
	// "*" never names.
	const uint8_t star[6] = {2, 0, 0, 0, 2, 0};
	// Both the MAC and the address match this record, yet its "*" yields no name by either way.
	EXPECT_EQ(lease_name_lookup(records.data(), n, star, &e, "192.168.0.201"), 0);

	int32_t type = -7;
	EXPECT_TRUE(lease_device_type_lookup(records.data(), n, mac5, &type));
	EXPECT_EQ(type, 5);
	const uint8_t no_type[6] = {2, 0, 0, 0, 1, 0};
	// This MAC is in the file, but its line has five columns; a record without a type counts as
	// not found.
	EXPECT_FALSE(lease_device_type_lookup(records.data(), n, no_type, &type));
	remove(path.c_str());

	// A missing file is no failure: no records.
	EXPECT_EQ(lease_file_read(records, (path + ".missing").c_str()), 0);
}

TEST(LeaseFile, FiveColumnLineAfterSixColumnLineHasNoType)
{
	std::string path = temp_path("leases5");
	write_file(path, "1 02:00:00:00:00:01 192.168.0.2 a * 4\n1 02:00:00:00:00:02 192.168.0.3 b *\n");
	HeapArray<LeaseRecord> records;
	ASSERT_TRUE(records.allocate(LEASE_RECORDS_STEP));
	ASSERT_EQ(lease_file_read(records, path.c_str()), 2);
	EXPECT_EQ(records[0].device_type, 4);
	// A type carried over from the line before would read 4 here.
	EXPECT_EQ(records[1].device_type, -1);
	remove(path.c_str());
}

// A line is parsed whole or skipped whole, never from a cut-off start: runs of
// blanks count as one, and a line holding more than 2048 other characters is
// skipped with one line on standard error.
TEST(LeaseFile, LongLinesAreParsedWholeOrSkipped)
{
	const std::string pad(2010, ' ');
	const std::string far(5000, '\t');
	struct {
		const char *what;
		std::string text;
		int records;
		int type;  // of the last record
		bool skipped;
	} cases[] = {
		// a line of 2050 characters, 2010 of them blanks: all six fields read, device type 0
		{"padded before", pad + "1 aa:bb:cc:dd:ee:ff 192.168.1.5 host * 0\n", 1, 0, false},
		{"padded between", "1" + far + "aa:bb:cc:dd:ee:ff" + far + "192.168.1.5 host *" + far + "5\n", 1, 5, false},
		{"padded, no line end", "1 aa:bb:cc:dd:ee:ff 192.168.1.5 host * 7" + far, 1, 7, false},
		// what follows the sixth field is read over, but counts
		{"at the limit", "1 aa:bb:cc:dd:ee:ff 192.168.1.5 host * 6 " + std::string(2048 - 41, 'z'), 1, 6, false},
		// more than 2048 characters that are not padding: that line alone is skipped
		// (these last: the daemon folds a line that repeats, only the first writes it)
		{"long name", "1 aa:bb:cc:dd:ee:01 192.168.1.6 " + std::string(3000, 'n') + " * 3\n"
		 "1 aa:bb:cc:dd:ee:ff 192.168.1.5 host * 2\n", 1, 2, true},
		{"long last line", "1 aa:bb:cc:dd:ee:ff 192.168.1.5 host * 4\n1 " + std::string(2048, 'x'), 1, 4, true},
		{"one over", "1 aa:bb:cc:dd:ee:ff 192.168.1.5 host * 1\n1 aa:bb:cc:dd:ee:ff 192.168.1.5 host * 6 "
		 + std::string(2048 - 40, 'z') + "\n", 1, 1, true},
	};
	// All cases share this path, each write replacing the text of the one before.
	std::string path = temp_path("long_leases");
	bool skipped_before = false;
	for (auto &c : cases) {
		write_file(path, c.text);
		HeapArray<LeaseRecord> records;
		ASSERT_TRUE(records.allocate(LEASE_RECORDS_STEP));
		testing::internal::CaptureStderr();
		const int n = lease_file_read(records, path.c_str());
		const std::string err = testing::internal::GetCapturedStderr();
		ASSERT_EQ(n, c.records) << c.what;
		// The index is valid because every case expects at least one record and the count was just
		// asserted.
		const LeaseRecord &r = records[n - 1];
		// In the "long name" case the skipped line carries a MAC ending in 01, so finding ff here
		// proves that the record came from the line after it.
		const uint8_t mac[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
		EXPECT_EQ(memcmp(r.mac, mac, 6), 0) << c.what;
		EXPECT_STREQ(r.ip, "192.168.1.5") << c.what;
		EXPECT_EQ(r.device_type, c.type) << c.what;
		const bool said = err.find("client_mgmt: dhcp.leases has lines longer than 2048 characters, skipped.\n")
				  != std::string::npos;
		// Cases that skip nothing must stay silent, and the first that skips must write the
		// message. Later skipping cases are not checked for it, since the repeat may be folded
		// away.
		if (!c.skipped || !skipped_before) {
			EXPECT_EQ(said, c.skipped) << c.what << ": " << err;
		}
		skipped_before |= c.skipped;
	}
	remove(path.c_str());
}

TEST(HookFile, MacParse)
{
	// Unlike the lease line parser, which accepts "1:2:3", this one needs all six bytes.
	// Separators may be missing altogether, but a doubled one is refused, and text after the sixth
	// byte is ignored.
	struct { const char *text; int rc; uint8_t mac[6]; } cases[] = {
		{"aa:bb:cc:dd:ee:ff", 0, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
		{"AA-BB-CC-DD-EE-FF", 0, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
		{"aabbccddeeff", 0, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
		{"00:11:22:33:44:55:trailing", 0, {0, 0x11, 0x22, 0x33, 0x44, 0x55}},
		{"aa:bb:cc:dd:ee:fG", -1, {}},
		{"aa:bb:cc:dd:ee", -1, {}},
		{"aa::bb:cc:dd:ee:ff", -1, {}},
		{"", -1, {}},
	};
	for (auto &c : cases) {
		uint8_t mac[6] = {};
		EXPECT_EQ(hook_mac_parse(c.text, mac), c.rc) << c.text;
		if (c.rc == 0) {
			EXPECT_EQ(memcmp(mac, c.mac, 6), 0) << c.text;
		}
	}
	uint8_t mac[6];
	EXPECT_EQ(hook_mac_parse(nullptr, mac), -1);
	EXPECT_EQ(hook_mac_parse("aa:bb:cc:dd:ee:ff", nullptr), -1);
}

TEST(HookFile, Lookup)
{
	std::string path = temp_path("hook");
	const uint8_t a[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01};
	const uint8_t b[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x02};
	const uint8_t c[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x03};
	const uint8_t d[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x04};
	// The order of the elements matters: the plain string comes first to show that it is passed
	// over, and the entry with the bad MAC stands before the one for d to show that it hides it.
	write_file(path, R"([
		"not an object",
		{"mac": "AA-BB-CC-DD-EE-01", "ipaddr": "192.168.0.50", "name": "tv", "obt_name_ok": 0},
		{"mac": "aa:bb:cc:dd:ee:02", "ipaddr": "192.168.0.51"},
		{"mac": "aa:bb:cc:dd:ee:03", "ipaddr": "192.168.0.52", "name": "averyveryveryveryveryveryveryveryveryveryveryveryveryveryverylongname"},
		{"mac": "aa:bb:cc:dd:ee:0G", "ipaddr": "192.168.0.53", "name": "hidden"},
		{"mac": "aa:bb:cc:dd:ee:04", "ipaddr": "192.168.0.54", "name": "after-bad"}
	])");
	HookRecord r{};
	ASSERT_EQ(hook_lookup(&r, a, path.c_str()), 1);
	EXPECT_STREQ(r.name, "tv");
	EXPECT_STREQ(r.ipaddr, "192.168.0.50");
	EXPECT_EQ(r.obt_name_ok, 0);

	// Starting from a cleared record keeps values of the previous look-up from satisfying these
	// checks.
	r = HookRecord{};
	ASSERT_EQ(hook_lookup(&r, b, path.c_str()), 1);
	// An entry without a name still matches: it gets this substitute name and obt_name_ok 0.
	EXPECT_STREQ(r.name, "network device");
	EXPECT_EQ(r.obt_name_ok, 0);

	r = HookRecord{};
	ASSERT_EQ(hook_lookup(&r, c, path.c_str()), 1);
	EXPECT_EQ(strlen(r.name), 64u);
	// The flag is absent from this entry, so 1 is the default when a name is given; the first
	// entry shows that an explicit 0 is kept.
	EXPECT_EQ(r.obt_name_ok, 1);

	// A malformed element ends the search: later elements are not examined.
	r = HookRecord{};
	EXPECT_EQ(hook_lookup(&r, d, path.c_str()), 0);

	struct { const char *what, *text; } bad[] = {
		{"not json", "{{{"},
		{"not an array", R"({"mac": "aa:bb:cc:dd:ee:01", "ipaddr": "1.2.3.4"})"},
		{"element without mac", R"([{"ipaddr": "1.2.3.4"}, {"mac": "aa:bb:cc:dd:ee:01", "ipaddr": "1.2.3.4"}])"},
		{"match without ipaddr", R"([{"mac": "aa:bb:cc:dd:ee:01", "name": "x"}])"},
	};
	// Every text is searched for a, including the one where a complete entry for it follows an
	// element without a MAC; that element ends the search first.
	for (auto &t : bad) {
		write_file(path, t.text);
		r = HookRecord{};
		EXPECT_EQ(hook_lookup(&r, a, path.c_str()), 0) << t.what;
	}
	remove(path.c_str());
	// The file is gone by now, and a missing file gives the same 0 as no match.
	EXPECT_EQ(hook_lookup(&r, a, path.c_str()), 0);
}

}  // namespace
