#include "history_list_mgmt/history_file.h"

#include "core/error_log.h"
#include "core/text_copy.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

namespace {

char config_dir[256] = "/etc/config";

}  // namespace

void history_config_dir_set(const char *dir)
{
	copy_text(config_dir, sizeof config_dir, dir);
}

const char *history_config_dir()
{
	return config_dir;
}

bool history_file_load(UciPackage &file)
{
	char path[320];
	if (snprintf(path, sizeof path, "%s/%s", config_dir, HISTORY_PACKAGE) >= static_cast<int>(sizeof path))
		return false;
	return file.load(config_dir, path, "lanclientd: history_list");
}

int uci_set_by_string(uci_context *ctx, const char *package, const char *assignment)
{
	if (!ctx || !package || !assignment) {
		HISTORY_ERROR("uci_set_by_string", "input paras invalid.");
		return 0;
	}
	// uci_lookup_ptr cuts the text up in place and the pointer refers into it.
	char text[UCI_ASSIGNMENT_SIZE];
	copy_text(text, sizeof text, assignment);
	struct uci_ptr ptr = {};
	if (uci_lookup_ptr(ctx, &ptr, text, true) != UCI_OK || !ptr.s || strcmp(ptr.package, package) != 0) {
		HISTORY_ERROR("uci_set_by_string", "uci_lookup_ptr != UCI_OK");
		return 0;
	}
	if (uci_set(ctx, &ptr) != UCI_OK) {
		HISTORY_ERROR("uci_set_by_string", "uci_set != UCI_OK");
		return 0;
	}
	return 1;
}

int uci_dev_mac_in_cfg_file(uci_context *ctx, uci_package *package, const char *mac_text,
			    char name_out[SECTION_NAME_SIZE])
{
	if (!ctx || !package)
		return 0;
	uci_element *e;
	uci_foreach_element(&package->sections, e) {
		const char *mac = uci_lookup_option_string(ctx, uci_to_section(e), "mac");
		if (mac && strcasecmp(mac, mac_text) == 0) {
			copy_text(name_out, SECTION_NAME_SIZE, e->name);
			return 1;
		}
	}
	return 0;
}

int history_option_set(UciPackage &file, const char *section, const char *option, const char *value)
{
	char assignment[UCI_ASSIGNMENT_SIZE];
	int n = snprintf(assignment, sizeof assignment, "%s.%s.%s=%s", HISTORY_PACKAGE, section, option, value);
	if (n < 0 || static_cast<size_t>(n) >= sizeof assignment) {
		HISTORY_ERROR("uci_set_by_string", "input paras invalid.");
		return 0;
	}
	return uci_set_by_string(file.context(), HISTORY_PACKAGE, assignment);
}

int history_option_set_number(UciPackage &file, const char *section, const char *option, long long value)
{
	// Wider than a long: on the router a long has 32 bits, and the u32 times
	// from 2038-01-19 03:14:08 UTC on would be written negative.
	char text[24];
	snprintf(text, sizeof text, "%lld", value);
	return history_option_set(file, section, option, text);
}

int history_section_add(UciPackage &file, char name_out[SECTION_NAME_SIZE])
{
	uci_section *s = nullptr;
	if (!file.package() || uci_add_section(file.context(), file.package(), HISTORY_SECTION_TYPE, &s) != UCI_OK || !s)
		return 0;
	copy_text(name_out, SECTION_NAME_SIZE, s->e.name);
	return 1;
}

int history_section_delete(UciPackage &file, const char *section, const char *operation)
{
	char text[UCI_ASSIGNMENT_SIZE];
	snprintf(text, sizeof text, "%s.%s", HISTORY_PACKAGE, section);
	struct uci_ptr ptr = {};
	if (uci_lookup_ptr(file.context(), &ptr, text, true) != UCI_OK || !(ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE)) {
		HISTORY_ERROR(operation, "uci_lookup_ptr != UCI_OK");
		return 0;
	}
	if (uci_delete(file.context(), &ptr) != UCI_OK) {
		HISTORY_ERROR(operation, "uci_delete != UCI_OK");
		return 0;
	}
	return 1;
}
