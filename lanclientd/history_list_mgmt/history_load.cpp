// Start-up of the history: the pool, the stored devices, the daily save.
#include "core/error_log.h"
#include "core/text_copy.h"
#include "history_list_mgmt/history_file.h"
#include "history_list_mgmt/history_store.h"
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

// Checks a section before a node is taken for it, so that a bad section never
// evicts a good device: false (logged) when the section is skipped.
bool stored_device_usable(const StoredDevice &d)
{
	if (!d.mac || !d.hostname) {
		HISTORY_ERROR("load_history_list_config", "load failed, args is null.");
		return false;
	}
	if (!hex12_valid(d.mac)) {
		HISTORY_ERROR("load_history_list_config", "load failed, bad mac.");
		return false;
	}
	if (strlen(d.hostname) > TEXT_MAX) {
		HISTORY_ERROR("load_history_list_config", "Hostname too long!");
		return false;
	}
	if (d.type && strlen(d.type) > TYPE_TEXT_MAX) {
		HISTORY_ERROR("load_history_list_config", "Devicetype too long!");
		return false;
	}
	if (d.nickname && strlen(d.nickname) > TEXT_MAX) {
		HISTORY_ERROR("load_history_list_config", "nickname too long!");
		return false;
	}
	return true;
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

// Each device is inserted at the front of the Disconnect part, so sections A, B, C become the list
// C, B, A. If the file cannot be loaded, the list is left as it was.
void load_history_list_config()
{
	UciPackage file;
	if (!history_file_load(file))
		return;
	uci_element *e;
	uci_foreach_element(&file.package()->sections, e) {
		uci_section *s = uci_to_section(e);
		uci_context *ctx = file.context();
		StoredDevice d = {
			uci_lookup_option_string(ctx, s, "mac"),       uci_lookup_option_string(ctx, s, "hostname"),
			uci_lookup_option_string(ctx, s, "type"),      uci_lookup_option_string(ctx, s, "nickname"),
			uci_lookup_option_string(ctx, s, "access_host"),
		};
		if (!stored_device_usable(d))
			continue;
		// When the pool is empty this evicts a listed device and deletes its section on disk. The
		// loop is not disturbed, since it walks the copy loaded at the start.
		HistoryNode *node = history_node_alloc();
		if (!node)
			return;
		fill_node(node, d);
		history_list_insert(node, STATUS_DISCONNECT);
	}
}

// The pool must exist before the load, which stops at the first usable section when no node can be
// had. The result reflects the pool alone: an unreadable file still gives 1, with an empty
// history.
int history_init()
{
	if (create_memory_queue() != 1)
		return 0;
	load_history_list_config();
	ensure_saveconfig_cron();
	return 1;
}
