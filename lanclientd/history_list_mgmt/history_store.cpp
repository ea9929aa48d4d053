/*
 * Carries changes of the device history into its uci file, finding a device's section by its MAC
 * as 12 hexadecimal digits. The two update functions work from a snapshot of one device, the
 * delete function from a node, and save_history_list replaces all sections with the current list.
 * In each case the edits gather in a loaded copy and the commit comes last, so an error on the way
 * leaves the disk untouched. Functions that read nodes or the list need them to stay unchanged
 * meanwhile, which is what history_lock is for.
 */
#include "history_list_mgmt/history_store.h"

#include "core/error_log.h"
#include "history_list_mgmt/history_file.h"
#include "history_list_mgmt/mac_text.h"
#include "history_list_mgmt/saveconfig.h"

#include <cstring>

int uci_update_cfg_file(const StatusSnapshot &s)
{
	UciPackage file;
	char mac[HEX12_SIZE];
	mac_to_hex12(s.mac, mac);
	char section[SECTION_NAME_SIZE];
	bool ok = history_file_load(file);
	bool created = false;
	// An existing section is reused, and created records which case applies. A device first seen
	// at 1000 that reconnects at 2000 thus keeps first_access_time 1000 and gets access_time 2000.
	if (ok && !uci_dev_mac_in_cfg_file(file.context(), file.package(), mac, section)) {
		ok = history_section_add(file, section);
		created = true;
	}
	// The chain stops at the first failure, so commit runs only after each needed option was set.
	// An empty nickname is not written, which leaves a stored one as it is.
	ok = ok && history_option_set(file, section, "mac", mac) &&
	     history_option_set(file, section, "hostname", s.hostname) &&
	     history_option_set(file, section, "type", device_type_name(s.device_type)) &&
	     (!s.nickname[0] || history_option_set(file, section, "nickname", s.nickname)) &&
	     history_option_set_number(file, section, "access_host", s.access_host) &&
	     (!created || history_option_set_number(file, section, "first_access_time", s.first_access_time)) &&
	     history_option_set_number(file, section, "access_time", s.access_time) && file.commit();
	if (!ok) {
		HISTORY_ERROR("uci_update_cfg_file", "update config error.");
		return 0;
	}
	return 1;
}

int uci_update_leave_time(const StatusSnapshot &s)
{
	UciPackage file;
	char mac[HEX12_SIZE];
	mac_to_hex12(s.mac, mac);
	char section[SECTION_NAME_SIZE];
	// Only a loaded file without a matching section returns here. A failed load skips the search
	// and is left to the package test below.
	if (history_file_load(file) && !uci_dev_mac_in_cfg_file(file.context(), file.package(), mac, section))
		return 1;
	if (!file.package() || !history_option_set_number(file, section, "leave_time", s.leave_time) || !file.commit()) {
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
	char mac[HEX12_SIZE];
	mac_to_hex12(node->mac, mac);
	char section[SECTION_NAME_SIZE];
	// Returns without a commit, as nothing in the copy has changed.
	if (!uci_dev_mac_in_cfg_file(file.context(), file.package(), mac, section))
		return 0;
	if (!history_section_delete(file, section, "uci_delete_section_by_node"))
		return -1;
	if (!file.commit()) {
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

// Empties the loaded copy and adds one new section per node in list order, so sections of devices
// no longer listed disappear. skip is compared by address and must therefore be the listed node
// itself, not a copy of it.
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
		     history_option_set(file, section, "hostname", n->hostname) &&
		     (!n->nickname[0] || history_option_set(file, section, "nickname", n->nickname)) &&
		     history_option_set(file, section, "type", device_type_name(n->device_type)) &&
		     history_option_set_number(file, section, "access_host", n->access_host);
	}
	if (!ok || !file.commit()) {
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
