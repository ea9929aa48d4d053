#include "history_list_mgmt/history_store.h"

#include "core/error_log.h"
#include "history_list_mgmt/history_changes.h"
#include "history_list_mgmt/history_file.h"
#include "history_list_mgmt/history_text.h"
#include "history_list_mgmt/mac_text.h"
#include "history_list_mgmt/saveconfig.h"

#include <cstring>

namespace {

// The longest assignment is "history_list.<section>.first_access_time=<number>"
// or a text option with 64 characters: a section name of this length always fits.
constexpr size_t SECTION_NAME_FITS = UCI_ASSIGNMENT_SIZE - 100;

bool section_name_fits(const char *section)
{
	return strlen(section) <= SECTION_NAME_FITS;
}

// Sets a text option as the file can hold it.
int history_text_set(UciPackage &file, const char *section, const char *option, const char *value)
{
	char text[HOSTNAME_SIZE > NICKNAME_SIZE ? HOSTNAME_SIZE : NICKNAME_SIZE];
	history_value_for_file(value, text, sizeof text);
	return history_option_set(file, section, option, text);
}

// The section of a New Access or Reconnect. 1 done, -1 failed (logged).
int section_update_apply(UciPackage &file, const StatusSnapshot &s)
{
	char mac[HEX12_SIZE];
	mac_to_hex12(s.mac, mac);
	char section[SECTION_NAME_SIZE];
	bool created = false;
	bool ok = true;
	if (!uci_dev_mac_in_cfg_file(file.context(), file.package(), mac, section)) {
		ok = history_section_add(file, section);
		created = true;
	}
	ok = ok && section_name_fits(section) && history_option_set(file, section, "mac", mac) &&
	     history_text_set(file, section, "hostname", s.hostname) &&
	     history_option_set(file, section, "type", device_type_name(s.device_type)) &&
	     (!s.nickname[0] || history_text_set(file, section, "nickname", s.nickname)) &&
	     history_option_set_number(file, section, "access_host", s.access_host) &&
	     (!created || history_option_set_number(file, section, "first_access_time", s.first_access_time)) &&
	     history_option_set_number(file, section, "access_time", s.access_time);
	if (!ok) {
		HISTORY_ERROR("uci_update_cfg_file", "update config error.");
		return -1;
	}
	return 1;
}

// The leave time of a Disconnect: 1 set, 0 the device has no section, -1 failed.
int leave_time_apply(UciPackage &file, const StatusSnapshot &s)
{
	char mac[HEX12_SIZE];
	mac_to_hex12(s.mac, mac);
	char section[SECTION_NAME_SIZE];
	if (!uci_dev_mac_in_cfg_file(file.context(), file.package(), mac, section))
		return 0;
	if (!section_name_fits(section) || !history_option_set_number(file, section, "leave_time", s.leave_time)) {
		HISTORY_ERROR("uci_update_leave_time", "update leave_time error.");
		return -1;
	}
	return 1;
}

// The section of a device: 1 deleted, 0 none has its MAC, -1 failed.
int section_delete_apply(UciPackage &file, const uint8_t *mac_bytes, const char *operation)
{
	char mac[HEX12_SIZE];
	mac_to_hex12(mac_bytes, mac);
	char section[SECTION_NAME_SIZE];
	if (!uci_dev_mac_in_cfg_file(file.context(), file.package(), mac, section))
		return 0;
	return history_section_delete(file, section, operation) ? 1 : -1;
}

}  // namespace

void history_changes_add(HistoryChanges &changes, uint8_t kind, const StatusSnapshot &snapshot)
{
	if (changes.lost)
		return;
	if (changes.count == changes.items.capacity() &&
	    !changes.items.resize(changes.count ? changes.count * 2 : HISTORY_NODE_COUNT)) {
		changes.lost = true;
		return;
	}
	changes.items[changes.count++] = {kind, snapshot};
}

int history_change_apply(UciPackage &file, const HistoryChange &c)
{
	switch (c.kind) {
	case CHANGE_SECTION_UPDATE:
		return section_update_apply(file, c.snapshot);
	case CHANGE_LEAVE_TIME:
		return leave_time_apply(file, c.snapshot);
	case CHANGE_SECTION_DELETE: {
		// An evicted device whose section is missing or cannot go stays in the
		// file until the next full rewrite.
		int r = section_delete_apply(file, c.snapshot.mac, "uci_delete_section_by_node");
		if (r != 1)
			HISTORY_ERROR("delete_oldest_node_from_list", "delete uci section failed!");
		return r;
	}
	}
	return 0;
}

int history_changes_store(const HistoryChanges &changes)
{
	if (changes.lost) {
		HISTORY_ERROR("update_connect_status", "memory is not enough, history file not updated.");
		return 0;
	}
	if (!changes.count)
		return 1;
	UciPackage file;
	if (!history_file_load(file)) {
		HISTORY_ERROR("update_connect_status", "update config error.");
		return 0;
	}
	bool changed = false;
	for (size_t i = 0; i < changes.count; i++)
		changed = history_change_apply(file, changes.items[i]) > 0 || changed;
	if (changed && !history_file_commit(file)) {
		HISTORY_ERROR("update_connect_status", "update config error.");
		return 0;
	}
	return 1;
}

int uci_update_cfg_file(const StatusSnapshot &s)
{
	UciPackage file;
	if (!history_file_load(file) || section_update_apply(file, s) < 0 || !history_file_commit(file)) {
		HISTORY_ERROR("uci_update_cfg_file", "update config error.");
		return 0;
	}
	return 1;
}

int uci_update_leave_time(const StatusSnapshot &s)
{
	UciPackage file;
	int r = history_file_load(file) ? leave_time_apply(file, s) : -1;
	if (r == 0)
		return 1;
	if (r < 0 || !history_file_commit(file)) {
		HISTORY_ERROR("uci_update_leave_time", "update leave_time error.");
		return 0;
	}
	return 1;
}

int uci_delete_section_by_node(const HistoryNode *node)
{
	UciPackage file;
	if (!file.context()) {
		HISTORY_ERROR("uci_delete_section_by_node", "uci alloc context failed.");
		return -1;
	}
	if (!history_file_load(file))
		return -1;
	int r = section_delete_apply(file, node->mac, "uci_delete_section_by_node");
	if (r <= 0)
		return r;
	if (!history_file_commit(file)) {
		HISTORY_ERROR("uci_delete_section_by_node", "uci commit failed!");
		return -1;
	}
	return 1;
}

bool clean_config_file(UciPackage &file)
{
	uci_element *e, *tmp;
	// The safe form of the loop remembers the next element in tmp, because deleting a section
	// frees the current one.
	uci_foreach_element_safe(&file.package()->sections, tmp, e) {
		// The name is copied first, since the element that owns it is freed by the deletion.
		char name[SECTION_NAME_SIZE];
		strncpy(name, e->name, sizeof name - 1);
		name[sizeof name - 1] = '\0';
		if (!history_section_delete(file, name, "clean_config_file"))
			return false;
	}
	return true;
}

int save_history_list(const HistoryNode *skip)
{
	UciPackage file;
	bool ok = history_file_load(file) && clean_config_file(file);
	for (const HistoryNode *n = history_list.head; ok && n; n = n->next) {
		if (n == skip)
			continue;
		char mac[HEX12_SIZE];
		mac_to_hex12(n->mac, mac);
		char section[SECTION_NAME_SIZE];
		ok = history_section_add(file, section) && history_option_set(file, section, "mac", mac) &&
		     history_text_set(file, section, "hostname", n->hostname) &&
		     (!n->nickname[0] || history_text_set(file, section, "nickname", n->nickname)) &&
		     history_option_set(file, section, "type", device_type_name(n->device_type)) &&
		     history_option_set_number(file, section, "access_host", n->access_host);
	}
	if (!ok || !history_file_commit(file)) {
		HISTORY_ERROR("save_history_list", "save config error.");
		return 0;
	}
	return 1;
}

// Holds back the system save when the history file could not be written. The call blocks until the
// shell command ends, and the outcome of that command does not affect the result.
int save_and_sync()
{
	if (!save_history_list())
		return 0;
	run_saveconfig();
	return 1;
}
