#include "observe/hook_file.h"

#include "core/client_table.h"
#include "core/hex_digit.h"
#include "core/text_copy.h"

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
		int lo = hi < 0 ? -1 : hex_digit_value(p[1]);
		if (hi < 0 || lo < 0)
			return -1;
		mac[i] = static_cast<uint8_t>(hi << 4 | lo);
		p += 2;
	}
	return 0;
}

namespace {

struct JsonDoc {
	json_object *root;
	~JsonDoc() { if (root) json_object_put(root); }
};

const char *member_string(json_object *obj, const char *key)
{
	json_object *v;
	if (!json_object_object_get_ex(obj, key, &v))
		return nullptr;
	const char *s = json_object_get_string(v);
	return s ? s : "";
}

}  // namespace

int hook_lookup(HookRecord *rec, const uint8_t *mac, const char *path)
{
	JsonDoc doc{json_object_from_file(path)};
	if (!doc.root || !json_object_is_type(doc.root, json_type_array))
		return 0;
	size_t n = json_object_array_length(doc.root);
	for (size_t i = 0; i < n; i++) {
		json_object *el = json_object_array_get_idx(doc.root, i);
		if (!el || !json_object_is_type(el, json_type_object))
			continue;
		const char *mac_text = member_string(el, "mac");
		if (!mac_text)
			return 0;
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
			rec->obt_name_ok = json_object_object_get_ex(el, "obt_name_ok", &ok)
				? json_object_get_int(ok) : 1;
		} else {
			copy_text(rec->name, sizeof rec->name, "network device");
		}
		return 1;
	}
	return 0;
}
