// Benchmark driver for bench/history: file writes (renames onto the history
// file, seen through inotify) and wall time of the history writers, in a scratch
// configuration directory, beside the same changes committed option by option
// (every option set, saved and committed on its own, a rewrite starting with a
// committed empty file). Prints one JSON object per line.
// Usage: history_bench <scratch dir>
#include "core/client_table.h"
#include "history_list_mgmt/history_file.h"
#include "history_list_mgmt/history_store.h"
#include "history_list_mgmt/mac_text.h"
#include "history_list_mgmt/status_tracker.h"
#include "rename_counter.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Set once in main, before the first Renames or PerOption is built, since both read it in their
// constructors.
std::string dir;

// Renames onto the history file in the scratch directory.
struct Renames : RenameCounter {
	Renames() : RenameCounter(dir.c_str()) {}
};

double now_ms()
{
	return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Puts i into the last two bytes, high byte first: 258 gives 02:42:00:00:01:02. Addresses are
// distinct for i from 0 to 65535.
void mac_of(int i, uint8_t mac[6])
{
	const uint8_t m[6] = {0x02, 0x42, 0x00, 0x00, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
	memcpy(mac, m, 6);
}

// A file of `count` devices, each with a nickname and times, and the same list in memory.
void prepare(int count, bool listed)
{
	std::ofstream f(dir + "/" + HISTORY_PACKAGE);
	history_list_release_all();
	for (int i = 0; i < count; i++) {
		uint8_t mac[6];
		mac_of(i, mac);
		char hex[HEX12_SIZE];
		mac_to_hex12(mac, hex);
		f << "\nconfig list\n\toption mac '" << hex << "'\n\toption hostname 'device-" << i
		  << "'\n\toption nickname 'nick-" << i << "'\n\toption type 'phone'\n\toption access_host '1'\n"
		  << "\toption first_access_time '1700000000'\n\toption access_time '1700000000'\n";
	}
	// Closed here and not left to the destructor, because the load below reads the file in the
	// same scope and would miss text still in the stream's buffer.
	f.close();
	if (listed)
		load_history_list_config();
}

StatusSnapshot snapshot(int i)
{
	// Zeroed first, so fields not set below have a known value. The times lie 100 s after those
	// prepare() writes, so an update of a stored device really changes its access time.
	StatusSnapshot s = {};
	mac_of(i, s.mac);
	snprintf(s.hostname, sizeof s.hostname, "device-%d", i);
	snprintf(s.nickname, sizeof s.nickname, "nick-%d", i);
	s.device_type = 2;
	s.access_host = 1;
	s.access_time = s.first_access_time = s.leave_time = 1700000100;
	return s;
}

// ---- the same changes, committed option by option ------------------------------

struct PerOption {
	// Each object has its own context and loads the file anew. pkg belongs to the context and goes
	// with it in the destructor.
	uci_context *ctx = uci_alloc_context();
	uci_package *pkg = nullptr;
	PerOption()
	{
		// Both directories must be set before uci_load. The save directory sits inside the scratch
		// directory, so pending changes do not mix with those in the system's default place.
		uci_set_confdir(ctx, dir.c_str());
		uci_set_savedir(ctx, (dir + "/.save").c_str());
		uci_load(ctx, HISTORY_PACKAGE, &pkg);
	}
	~PerOption() { uci_free_context(ctx); }
	bool set(const std::string &section, const char *option, const std::string &value)
	{
		// uci_lookup_ptr cuts this string up in place and leaves ptr pointing into it, so it has
		// to be writable and outlive the calls below.
		std::string text = std::string(HISTORY_PACKAGE) + "." + section + "." + option + "=" + value;
		uci_ptr ptr = {};
		// One call is one full commit. uci_commit may reload the package and free the old one, so
		// pkg takes the pointer it hands back; find() and add() would otherwise walk freed memory.
		// The assignment is also the last condition of success.
		return uci_lookup_ptr(ctx, &ptr, text.data(), true) == UCI_OK && uci_set(ctx, &ptr) == UCI_OK &&
		       uci_save(ctx, ptr.p) == UCI_OK && uci_commit(ctx, &ptr.p, false) == UCI_OK && (pkg = ptr.p);
	}
	// Returns the name of the first section with this mac, or an empty string if there is none.
	// The name is copied, so it stays usable after a later commit replaces the package.
	std::string find(const char *mac)
	{
		uci_element *e;
		uci_foreach_element(&pkg->sections, e) {
			const char *m = uci_lookup_option_string(ctx, uci_to_section(e), "mac");
			if (m && strcmp(m, mac) == 0)
				return e->name;
		}
		return "";
	}
	// The new section exists only in the loaded package until the first set() commits it, so
	// adding costs no write of its own.
	std::string add()
	{
		uci_section *s = nullptr;
		uci_add_section(ctx, pkg, HISTORY_SECTION_TYPE, &s);
		return s ? s->e.name : "";
	}
	bool commit_empty()
	{
		uci_element *e, *tmp;
		// The safe form keeps the next element in tmp, because uci_delete frees the one being
		// visited.
		uci_foreach_element_safe(&pkg->sections, tmp, e) {
			std::string text = std::string(HISTORY_PACKAGE) + "." + e->name;
			uci_ptr ptr = {};
			if (uci_lookup_ptr(ctx, &ptr, text.data(), true) != UCI_OK || uci_delete(ctx, &ptr) != UCI_OK)
				return false;
		}
		// The deletions are gathered and committed together, so emptying the file counts as one
		// write whatever its length.
		return uci_save(ctx, pkg) == UCI_OK && uci_commit(ctx, &pkg, false) == UCI_OK;
	}
};

// Commits once per option. A stored device with a nickname costs 6 writes (mac, hostname, type,
// nickname, access_host, access_time); a new one adds first_access_time and costs 7. These are the
// figures main passes to measure().
void per_option_update(const StatusSnapshot &s)
{
	PerOption p;
	char mac[HEX12_SIZE];
	mac_to_hex12(s.mac, mac);
	std::string sec = p.find(mac);
	// Kept in a flag because sec is filled by add() right after, and the first access time may be
	// written only for a new section.
	bool created = sec.empty();
	if (created)
		sec = p.add();
	p.set(sec, "mac", mac);
	p.set(sec, "hostname", s.hostname);
	p.set(sec, "type", device_type_name(s.device_type));
	if (s.nickname[0])
		p.set(sec, "nickname", s.nickname);
	p.set(sec, "access_host", std::to_string(s.access_host));
	if (created)
		p.set(sec, "first_access_time", std::to_string(s.first_access_time));
	p.set(sec, "access_time", std::to_string(s.access_time));
}

// One commit for a stored device; for an unknown one nothing is written.
void per_option_leave(const StatusSnapshot &s)
{
	PerOption p;
	char mac[HEX12_SIZE];
	mac_to_hex12(s.mac, mac);
	std::string sec = p.find(mac);
	if (!sec.empty())
		p.set(sec, "leave_time", std::to_string(s.leave_time));
}

void per_option_rewrite()
{
	{
		// In a scope of its own, so this context is freed before the loop opens others, which then
		// load the emptied file.
		PerOption p;
		p.commit_empty();
	}
	// Each node gets a fresh context and 5 commits when it has a nickname. With the emptying
	// commit, 200 such nodes make 1 + 5 * 200 = 1001 writes, the formula main uses.
	for (const HistoryNode *n = history_list.head; n; n = n->next) {
		PerOption p;
		char mac[HEX12_SIZE];
		mac_to_hex12(n->mac, mac);
		std::string sec = p.add();
		p.set(sec, "mac", mac);
		p.set(sec, "hostname", n->hostname);
		if (n->nickname[0])
			p.set(sec, "nickname", n->nickname);
		p.set(sec, "type", device_type_name(n->device_type));
		p.set(sec, "access_host", std::to_string(n->access_host));
	}
}

// ---- figures ----------------------------------------------------------------------

constexpr int REPEATS = 5;

// Median wall time over REPEATS runs, each on a freshly prepared file; the writes
// are those of one run.
template <typename Prepare, typename Run>
void measure(const char *scenario, const char *form, Prepare prepare_file, Run run, int per_option_writes = -1)
{
	// Keeps one wall time per run for the median. The default of -1 for per_option_writes leaves
	// that field out of the output, while 0 would be printed.
	std::vector<double> walls;
	int writes = 0;
	for (int i = 0; i < REPEATS; i++) {
		// Must come before the Renames object and the clock, so that preparing the file is neither
		// counted nor timed.
		prepare_file();
		Renames renames;
		double t0 = now_ms();
		run();
		walls.push_back(now_ms() - t0);
		// Taken after the wall time is stored, so reading the counter does not lengthen the run.
		// Each run overwrites the figure and the last one is printed.
		writes = renames.take();
	}
	std::sort(walls.begin(), walls.end());
	// With 5 sorted times, index 2 is the middle one, so a single slow run does not move the
	// result.
	printf("{\"scenario\": \"%s\", \"form\": \"%s\", \"writes\": %d, \"wall_ms\": %.2f", scenario, form, writes,
	       walls[REPEATS / 2]);
	if (per_option_writes >= 0)
		printf(", \"per_option_writes\": %d", per_option_writes);
	printf("}\n");
	fflush(stdout);
}

// The first remembered_present entries reuse the ids prepare() writes, so they match remembered
// devices. Newcomers get 1000 + i: with (150, 100) these are ids 1150 to 1249, clear of the stored
// ones.
void fill_table(int remembered_present, int newcomers)
{
	client_table_clear();
	for (int i = 0; i < remembered_present + newcomers; i++) {
		int id = i < remembered_present ? i : 1000 + i;
		uint8_t mac[6];
		mac_of(id, mac);
		ClientEntry *e = client_table_add(htonl(0x0a000000u + static_cast<uint32_t>(i) + 2), mac);
		snprintf(e->hostname, sizeof e->hostname, "device-%d", id);
		e->wire_type = WIRE_WIRED;
		e->guest = GUEST_NO;
		e->device_type = 2;
	}
}

// The writes the same pass costs option by option, from the events it caused.
int pass_per_option_writes(const std::vector<std::string> &before_online, const std::vector<std::string> &before_all)
{
	auto contains = [](const std::vector<std::string> &v, const std::string &s) {
		for (auto &x : v)
			if (x == s)
				return true;
		return false;
	};
	int writes = 0;
	std::vector<std::string> after;
	for (const HistoryNode *n = history_list.head; n; n = n->next) {
		char hex[HEX12_SIZE];
		mac_to_hex12(n->mac, hex);
		after.push_back(hex);
		bool was_online = contains(before_online, hex);
		// The 6 are mac, hostname, type, access_host and the two times; a nickname is a seventh
		// commit. Being absent from before_all is what makes the device new.
		if (n->connect_status == STATUS_ONLINE_LAST_TIME && !contains(before_all, hex))
			writes += 6 + (n->nickname[0] ? 1 : 0);  // New Access: its section with both times
		else if (n->connect_status == STATUS_DISCONNECT && was_online)
			writes += 1;  // Disconnect: the leave time
	}
	// An evicted device is no longer in the list, so the loop above did not see it and it is
	// counted here only, as one deletion.
	for (auto &hex : before_all)
		if (!contains(after, hex))
			writes += 1;  // evicted: its section deleted
	return writes;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: history_bench <scratch dir>\n");
		return 2;
	}
	char *real = realpath(argv[1], nullptr);
	if (!real) {
		perror(argv[1]);
		return 2;
	}
	dir = real;
	free(real);
	// Must precede the scenarios, so that the history functions work on the scratch file and not
	// on a live configuration.
	history_config_dir_set(dir.c_str());
	create_memory_queue();
	// The file then holds ids 0 to stored - 1, so snapshot(stored) is a device it lacks, and
	// adding it brings the number to HISTORY_NODE_COUNT without passing it.
	const int stored = HISTORY_NODE_COUNT - 1;
	// Two starting points: single-device updates need only the file, while a rewrite takes its
	// content from the list in memory and so needs that loaded as well.
	auto file_only = [] { prepare(HISTORY_NODE_COUNT - 1, false); };
	auto listed = [] { prepare(HISTORY_NODE_COUNT, true); };
	measure("new_access", "one_commit", file_only, [] { uci_update_cfg_file(snapshot(stored)); }, 7);
	measure("new_access", "per_option", file_only, [] { per_option_update(snapshot(stored)); });
	// Id 7 is among the stored devices, so this takes the path of an existing section and leaves
	// the first access time alone.
	measure("reconnect", "one_commit", file_only, [] { uci_update_cfg_file(snapshot(7)); }, 6);
	measure("reconnect", "per_option", file_only, [] { per_option_update(snapshot(7)); });
	measure("disconnect", "one_commit", file_only, [] { uci_update_leave_time(snapshot(7)); }, 1);
	measure("disconnect", "per_option", file_only, [] { per_option_leave(snapshot(7)); });
	measure("rewrite_200", "one_commit", listed, [] { save_history_list(); }, 1 + 5 * HISTORY_NODE_COUNT);
	measure("rewrite_200", "per_option", listed, [] { per_option_rewrite(); });

	// 200 remembered, all online; present now: 150 of them and 100 newcomers (250).
	// Nobody online is evicted, so the newcomers wait for the next pass; the 50
	// absent ones leave (one commit for all).
	prepare(HISTORY_NODE_COUNT, true);
	// This first pass brings the remembered devices online. It runs before the counter and the
	// clock exist, so only the change to the second table is measured.
	fill_table(HISTORY_NODE_COUNT, 0);
	update_connect_status();
	// Taken between the two passes, since the second one changes the list. Both vectors hold the
	// same devices here because the whole list was present.
	std::vector<std::string> online, all;
	for (const HistoryNode *n = history_list.head; n; n = n->next) {
		char hex[HEX12_SIZE];
		mac_to_hex12(n->mac, hex);
		online.push_back(hex);
		all.push_back(hex);
	}
	fill_table(150, 100);
	Renames renames;
	double t0 = now_ms();
	update_connect_status();
	double wall = now_ms() - t0;
	printf("{\"scenario\": \"pass_200_remembered_250_present\", \"form\": \"one_commit\", \"writes\": %d, "
	       "\"wall_ms\": %.2f, \"per_option_writes\": %d}\n",
	       renames.take(), wall, pass_per_option_writes(online, all));
	client_table_clear();
	return 0;
}
