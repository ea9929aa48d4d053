/*
 * Looks up a station's address and name by MAC in the JSON hook file. hook_file_load reads the
 * file into a bounded buffer and keeps the parsed tree in a HookFile, which owns it;
 * hook_file_lookup then searches that tree and copies the strings into the caller's record. One
 * loaded HookFile can serve many look-ups, while hook_lookup loads and frees one for a single
 * call.
 */
#include "observe/hook_file.h"

#include "core/client_table.h"
#include "core/diag.h"
#include "core/heap_buffer.h"
#include "core/hex_digit.h"
#include "core/text_copy.h"
#include "core/unique_fd.h"
#include "observe/regular_file.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstring>

int hook_mac_parse(const char *text, uint8_t mac[6])
{
	if (!text || !mac)
		return -1;
	const char *p = text;
	for (int i = 0; i < 6; i++) {
		if (*p == ':' || *p == '-')
			p++;
		int hi = hex_digit_value(p[0]);
		// The second digit is read only after a valid first one, so parsing never runs past the
		// end of a short text.
		int lo = hi < 0 ? -1 : hex_digit_value(p[1]);
		if (hi < 0 || lo < 0)
			return -1;
		mac[i] = static_cast<uint8_t>(hi << 4 | lo);
		p += 2;
	}
	return 0;
}

namespace {

const char *member_string(json_object *obj, const char *key)
{
	json_object *v;
	if (!json_object_object_get_ex(obj, key, &v))
		return nullptr;
	// The string belongs to the JSON object and must be copied before the tree is released. A JSON
	// null reads as "", which keeps it apart from a missing key.
	const char *s = json_object_get_string(v);
	return s ? s : "";
}

json_object *parse_hook_text(const char *text, size_t len)
{
	json_tokener *tok = json_tokener_new();
	if (!tok)
		return nullptr;
	json_object *root = json_tokener_parse_ex(tok, text, static_cast<int>(len));
	json_tokener_free(tok);
	return root;
}

}  // namespace

HookFile::~HookFile()
{
	if (root)
		json_object_put(root);
}

void hook_file_load(HookFile &file, const char *path)
{
	// The old tree goes first, so a failed reload leaves the file empty instead of holding stale
	// stations.
	if (file.root) {
		json_object_put(file.root);
		file.root = nullptr;
	}
	UniqueFd fd{regular_file_open(path)};
	if (fd.fd == REGULAR_FILE_OTHER)
		diag_write("client_mgmt: /tmp/dhcp_hook.file is not a regular file, not read.\n");
	if (fd.fd < 0)
		return;
	// One byte more than allowed tells a file at the limit from a longer one.
	HeapArray<char> text;
	if (!text.allocate(HOOK_FILE_MAX + 1))
		return;
	long len = regular_file_read(fd.fd, text.data(), HOOK_FILE_MAX + 1);
	if (len < 0)
		return;
	if (static_cast<size_t>(len) > HOOK_FILE_MAX) {
		diag_write("client_mgmt: /tmp/dhcp_hook.file is larger than 256 KiB, not read.\n");
		return;
	}
	file.root = parse_hook_text(text.data(), static_cast<size_t>(len));
}

int hook_lookup(HookRecord *rec, const uint8_t *mac, const char *path)
{
	HookFile file;
	hook_file_load(file, path);
	return hook_file_lookup(file, rec, mac);
}

int hook_file_lookup(const HookFile &file, HookRecord *rec, const uint8_t *mac)
{
	json_object *root = file.root;
	if (!root || !json_object_is_type(root, json_type_array))
		return 0;
	size_t n = json_object_array_length(root);
	for (size_t i = 0; i < n; i++) {
		json_object *el = json_object_array_get_idx(root, i);
		if (!el || !json_object_is_type(el, json_type_object))
			continue;
		const char *mac_text = member_string(el, "mac");
		if (!mac_text)
			return 0;
		// A MAC with separators takes 17 characters; longer text is cut to 18, and hook_mac_parse
		// ignores what follows the sixth pair.
		char bounded[19];
		copy_text(bounded, sizeof bounded, mac_text);
		uint8_t el_mac[6];
		if (hook_mac_parse(bounded, el_mac) != 0)
			return 0;
		if (!mac_equal(el_mac, mac))
			continue;
		const char *ip = member_string(el, "ipaddr");
		if (!ip)
			return 0;
		copy_text(rec->ipaddr, sizeof rec->ipaddr, ip);
		const char *name = member_string(el, "name");
		if (name) {
			copy_text(rec->name, sizeof rec->name, name);
			json_object *ok;
			// An element with a name but no obt_name_ok counts as 1.
			rec->obt_name_ok = json_object_object_get_ex(el, "obt_name_ok", &ok)
				? json_object_get_int(ok) : 1;
		} else {
			// obt_name_ok is not written here, so the caller's earlier value stays.
			copy_text(rec->name, sizeof rec->name, "network device");
		}
		return 1;
	}
	return 0;
}
