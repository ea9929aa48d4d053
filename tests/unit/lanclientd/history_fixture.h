// A fresh device history over a throw-away configuration directory, with the
// history file's renames counted.
#pragma once

#include "history_list_mgmt/history_file.h"
#include "history_list_mgmt/history_list.h"
#include "rename_counter.h"
#include "uci_fixture.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct HistoryTest : ::testing::Test {
	ConfigDir dir;
	RenameCounter renames{dir.path()};

	void SetUp() override
	{
		history_config_dir_set(dir.path());
		create_memory_queue();
		history_list_release_all();
		client_table_init();
	}
	void TearDown() override
	{
		history_list_release_all();
		client_table_clear();
		history_config_dir_set("/etc/config");
	}
	std::string file_path() const { return std::string(dir.path()) + "/" + HISTORY_PACKAGE; }
	std::string file_text() const
	{
		std::ifstream f(file_path());
		std::stringstream s;
		s << f.rdbuf();
		return s.str();
	}
	void write_file(const std::string &text) { dir.write(HISTORY_PACKAGE, text); }
	// `uci show history_list` of the platform's uci tool, next to the test binary.
	std::string uci_show() const
	{
		char self[PATH_MAX] = {};
		if (readlink("/proc/self/exe", self, sizeof self - 1) < 0)
			return "";
		std::string bin(self);
		bin = bin.substr(0, bin.rfind('/'));
		std::string cmd = std::string(TEST_TOOL_RUNNER " ") + bin + "/uci -c '" + dir.path() +
				  "' show history_list 2>&1";
		std::string out;
		if (FILE *p = popen(cmd.c_str(), "r")) {
			char line[512];
			while (fgets(line, sizeof line, p))
				out += line;
			pclose(p);
		}
		return out;
	}
};

// A listed node with the given MAC tail, status and guest marker, linked in order.
inline HistoryNode *add_node(uint8_t mac_tail, uint8_t status, uint8_t guest = GUEST_NO, const char *name = "dev")
{
	HistoryNode *n = memory_queue_get();
	n->mac[0] = 0x02;
	n->mac[5] = mac_tail;
	n->guest = guest;
	n->wire_type = WIRE_WIRED;
	n->device_type = -1;
	strcpy(n->hostname, name);
	n->connect_status = status;
	HistoryNode **tail = &history_list.head;
	while (*tail)
		tail = &(*tail)->next;
	*tail = n;
	return n;
}

// MAC tails of the list, head first.
inline std::vector<int> list_order()
{
	std::vector<int> order;
	for (const HistoryNode *n = history_list.head; n; n = n->next)
		order.push_back(n->mac[5]);
	return order;
}

inline std::vector<int> list_statuses()
{
	std::vector<int> s;
	for (const HistoryNode *n = history_list.head; n; n = n->next)
		s.push_back(n->connect_status);
	return s;
}
