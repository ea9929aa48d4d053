// Start-up of the history: the pool, the stored devices, the daily save.
#include "core/error_log.h"
#include "core/text_copy.h"
#include "history_list_mgmt/history_file.h"
#include "history_list_mgmt/history_store.h"
#include "history_list_mgmt/history_text.h"
#include "history_list_mgmt/mac_text.h"
#include "history_list_mgmt/saveconfig.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t TYPE_TEXT_MAX = 32;
// Matches the nickname buffer of 65 bytes: 64 characters and the NUL fit, and a stored text of 65
// characters gets its section skipped.
constexpr size_t TEXT_MAX = 64;

// Option texts of one section, null where the option is missing. They belong to the loaded uci
// package, so they must not be used after it is gone; fill_node copies what the node keeps.
struct StoredDevice {
	const char *mac;
	const char *hostname;
	const char *type;
	const char *nickname;
	const char *access_host;
};

void load_error(bool say, const char *message)
{
	if (say)
		HISTORY_ERROR("load_history_list_config", message);
}

// Checks a section before a node is taken for it, so that a bad section never
// evicts a good device: false (logged when `say`) when the section is skipped.
// A text the writers could not put back (a byte uci refuses; for the nickname
// also text that is not UTF-8, which the bus replies must be) is refused here,
// or every later full rewrite would fail on it.
bool stored_device_usable(const StoredDevice &d, bool say = true)
{
	if (!d.mac || !d.hostname) {
		load_error(say, "load failed, args is null.");
		return false;
	}
	if (!hex12_valid(d.mac)) {
		load_error(say, "load failed, bad mac.");
		return false;
	}
	if (strlen(d.hostname) > TEXT_MAX) {
		load_error(say, "Hostname too long!");
		return false;
	}
	if (d.type && strlen(d.type) > TYPE_TEXT_MAX) {
		load_error(say, "Devicetype too long!");
		return false;
	}
	if (d.nickname && strlen(d.nickname) > TEXT_MAX) {
		load_error(say, "nickname too long!");
		return false;
	}
	if (!history_value_storable(d.hostname) || (d.nickname && !history_nickname_storable(d.nickname))) {
		load_error(say, "load failed, args is null.");
		return false;
	}
	return true;
}

StoredDevice stored_device_of(const UciPackage &file, uci_section *s)
{
	return {file.option(s, "mac"), file.option(s, "hostname"), file.option(s, "type"), file.option(s, "nickname"),
		file.option(s, "access_host")};
}

size_t free_node_count()
{
	size_t n = 0;
	for (const HistoryNode *q = memory_queue.head; q; q = q->next)
		n++;
	return n;
}

// Expects a zero-filled node from the pool: address, guest flag and times are not set here and
// stay 0. user_type_set stays 0 too, so a later pass may replace the stored type.
void fill_node(HistoryNode *node, const StoredDevice &d)
{
	hex12_to_mac(d.mac, node->mac);
	copy_text(node->hostname, sizeof node->hostname, d.hostname);
	node->device_type = d.type ? device_type_from_name(d.type) : 0;
	if (d.nickname)
		copy_text(node->nickname, sizeof node->nickname, d.nickname);
	// A missing option leaves 0, and so does a text that does not start with a number.
	if (d.access_host)
		node->access_host = static_cast<uint8_t>(atoi(d.access_host));
}

}  // namespace

void load_history_list_config()
{
	UciPackage file;
	if (!history_file_load(file))
		return;
	// Every loaded device goes to the head, so with more usable sections than
	// free nodes the first ones read would be evicted again at once: they are
	// not loaded, and their sections leave the file in one commit.
	size_t usable = 0;
	file.for_each_section([&](uci_section *s) {
		usable += stored_device_usable(stored_device_of(file, s), false);
		return true;
	});
	size_t free_nodes = free_node_count();
	size_t drop = usable > free_nodes ? usable - free_nodes : 0;
	size_t dropped = 0;
	uci_element *e, *tmp;
	uci_foreach_element_safe(&file.package()->sections, tmp, e) {
		StoredDevice d = stored_device_of(file, uci_to_section(e));
		if (!stored_device_usable(d))
			continue;
		if (dropped < drop) {
			char name[SECTION_NAME_SIZE];
			copy_text(name, sizeof name, e->name);
			if (history_section_delete(file, name, "uci_delete_section_by_node"))
				dropped++;
			else
				drop = dropped;  // the copy is not what the file should get: keep the file
			continue;
		}
		HistoryNode *node = memory_queue_get();
		if (!node)
			break;
		fill_node(node, d);
		history_list_insert(node, STATUS_DISCONNECT);
	}
	if (dropped && !history_file_commit(file))
		HISTORY_ERROR("delete_oldest_node_from_list", "delete uci section failed!");
}

int history_init()
{
	if (create_memory_queue() != 1)
		return 0;
	history_temp_files_remove();
	history_file_create_if_missing();
	load_history_list_config();
	ensure_saveconfig_cron();
	return 1;
}
