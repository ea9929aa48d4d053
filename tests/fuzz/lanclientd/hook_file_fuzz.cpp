// Any file content as the lease hook file: the look-up must not crash and fills the
// record with terminated texts; the same bytes as a "mac" text parse as the MAC
// rule says, or are refused.
//
// An input starting with a 0 byte describes a well-formed file instead: elements of
// [6-byte MAC][flags][value byte][name length][name bytes], written out as JSON.
// The look-up must then return exactly what the first element of the wanted MAC
// holds (json-c is not instrumented, so the fuzzer could not find objects alone).
// The file is a memory file: nothing goes to the disk.
#include "observe/hook_file.h"
#include "../memory_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const uint8_t kWanted[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

struct Element {
	uint8_t mac[6];
	bool has_ip, has_name, has_ok;
	std::string ip, name;
	int ok;
};

int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// A printable name, so that the JSON text and the expected bytes agree.
std::string printable(const uint8_t *p, size_t n)
{
	std::string s;
	for (size_t i = 0; i < n; i++)
		s += static_cast<char>(0x20 + p[i] % 95);
	return s;
}

std::string json_text(const std::string &s)
{
	std::string out = "\"";
	for (char c : s) {
		if (c == '"' || c == '\\')
			out += '\\';
		out += c;
	}
	return out + "\"";
}

std::string write_elements(const uint8_t *data, size_t size, Element *first_wanted, bool *found)
{
	std::string text = "[";
	*found = false;
	size_t off = 1;
	while (off + 9 <= size) {
		Element el;
		memcpy(el.mac, data + off, 6);
		const uint8_t flags = data[off + 6];
		const uint8_t value = data[off + 7];
		size_t len = data[off + 8];
		off += 9;
		if (len > size - off)
			len = size - off;
		if (flags & 0x80)
			memcpy(el.mac, kWanted, 6);
		el.has_ip = flags & 1;
		el.has_name = flags & 2;
		el.has_ok = flags & 4;
		el.ok = value;
		// ipaddr texts longer than the record's field are cut, as any text
		el.ip = (flags & 8) ? printable(data + off, len) : "192.168.1." + std::to_string(value);
		el.name = printable(data + off, len);
		off += len;
		char mac[24];
		snprintf(mac, sizeof mac, (flags & 0x10) ? "%02X-%02X-%02X-%02X-%02X-%02X" : "%02x:%02x:%02x:%02x:%02x:%02x",
			 el.mac[0], el.mac[1], el.mac[2], el.mac[3], el.mac[4], el.mac[5]);
		if (text.size() > 1)
			text += ",";
		text += "{\"mac\":" + json_text(mac);
		if (el.has_ip)
			text += ",\"ipaddr\":" + json_text(el.ip);
		if (el.has_name)
			text += ",\"name\":" + json_text(el.name);
		if (el.has_ok)
			text += ",\"obt_name_ok\":" + std::to_string(el.ok);
		text += "}";
		if (!*found && memcmp(el.mac, kWanted, 6) == 0) {
			*first_wanted = el;
			*found = true;
		}
	}
	return text + "]";
}

void check_well_formed(const uint8_t *data, size_t size)
{
	Element want;
	bool found;
	const std::string text = write_elements(data, size, &want, &found);
	const char *path = memory_file_with(reinterpret_cast<const uint8_t *>(text.data()), text.size());
	HookRecord rec = {};
	const int ret = hook_lookup(&rec, kWanted, path);
	if (ret != (found && want.has_ip ? 1 : 0))
		abort();
	if (ret != 1)
		return;
	if (want.ip.compare(0, sizeof rec.ipaddr - 1, rec.ipaddr) != 0 ||
	    strlen(rec.ipaddr) != std::min(want.ip.size(), sizeof rec.ipaddr - 1))
		abort();
	const std::string name = want.has_name ? want.name : "network device";
	if (name.compare(0, sizeof rec.name - 1, rec.name) != 0 ||
	    strlen(rec.name) != std::min(name.size(), sizeof rec.name - 1))
		abort();
	if (want.has_name && rec.obt_name_ok != (want.has_ok ? want.ok : 1))
		abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 0 && data[0] == 0) {
		check_well_formed(data, size);
		return 0;
	}
	const char *path = memory_file_with(data, size);
	static const uint8_t macs[2][6] = {{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}, {0, 0, 0, 0, 0, 0}};
	for (const auto &mac : macs) {
		HookRecord rec = {};
		if (hook_lookup(&rec, mac, path) == 1 &&
		    (strnlen(rec.name, sizeof rec.name) == sizeof rec.name || strnlen(rec.ipaddr, sizeof rec.ipaddr) == sizeof rec.ipaddr))
			abort();
	}
	// The MAC text rule, spelt out: each byte an optional ':' or '-' and two hex digits.
	std::string text(reinterpret_cast<const char *>(data), size);
	uint8_t mac[6], want[6];
	bool valid = true;
	const char *p = text.c_str();
	for (int i = 0; i < 6 && valid; i++) {
		if (*p == ':' || *p == '-')
			p++;
		const int hi = hex_value(p[0]), lo = hi < 0 ? -1 : hex_value(p[1]);
		valid = lo >= 0;
		if (valid)
			want[i] = static_cast<uint8_t>(hi << 4 | lo), p += 2;
	}
	const int rc = hook_mac_parse(text.c_str(), mac);
	if (rc != (valid ? 0 : -1) || (valid && memcmp(mac, want, 6) != 0))
		abort();
	return 0;
}
