// Any text as a "device_mac" or "nickname" argument: the checks never read past
// the text, and a MAC text that is accepted parses to the bytes it spells.
#include "client_view.h"
#include "history_list_mgmt/mac_text.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	const char *s = text.c_str();
	if (!mac_text_valid(s))
		return 0;
	uint8_t mac[6];
	mac_text_parse(s, mac);
	char back[MAC_TEXT_SIZE];
	mac_to_text(mac, back);
	std::string digits;
	for (const char *c = s; *c; c++)
		if (*c != '-' && *c != ':')
			digits += static_cast<char>(toupper(static_cast<unsigned char>(*c)));
	std::string want;
	for (size_t i = 0; i < 12; i += 2)
		want += (i ? "-" : "") + digits.substr(i, 2);
	if (digits.size() != 12 || want != back)
		abort();
	char hex[HEX12_SIZE];
	mac_to_hex12(mac, hex);
	uint8_t again[6];
	if (!hex12_valid(hex))
		abort();
	hex12_to_mac(hex, again);
	if (memcmp(mac, again, 6) != 0)
		abort();
	return 0;
}
