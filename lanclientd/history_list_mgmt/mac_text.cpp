/*
 * Checks and converts MAC texts between the forms bus callers use, the 12-digit form of the
 * history file and six raw bytes. The validity checks must come before the parsers, which read a
 * fixed number of characters without looking for the end of the text.
 */
#include "history_list_mgmt/mac_text.h"

#include "core/hex_digit.h"

#include <cstdio>
#include <cstring>

namespace {

bool is_separator(char c)
{
	return c == '-' || c == ':';
}

bool all_hex(const char *text, size_t len)
{
	for (size_t i = 0; i < len; i++)
		if (hex_digit_value(text[i]) < 0)
			return false;
	return true;
}

}  // namespace

bool mac_text_valid(const char *text)
{
	if (!text)
		return false;
	// Looking at 18 characters is enough to tell a 17-character text from a longer one.
	size_t len = strnlen(text, 18);
	if (len == 12)
		return all_hex(text, len);
	if (len != 17)
		return false;
	for (size_t i = 0; i < len; i++) {
		bool ok = i % 3 == 2 ? is_separator(text[i]) : hex_digit_value(text[i]) >= 0;
		if (!ok)
			return false;
	}
	return true;
}

void mac_text_parse(const char *text, uint8_t mac[6])
{
	for (int i = 0; i < 6; i++) {
		// Skips the separator before the second and later pairs; the 12-digit form has none. The
		// pair "A5" then becomes 0xA shifted left by 4, or 5, which is 0xA5.
		if (is_separator(*text))
			text++;
		mac[i] = static_cast<uint8_t>(hex_digit_value(text[0]) << 4 | hex_digit_value(text[1]));
		text += 2;
	}
}

void mac_to_hex12(const uint8_t mac[6], char text[HEX12_SIZE])
{
	snprintf(text, HEX12_SIZE, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

bool hex12_valid(const char *text)
{
	return text && strnlen(text, 13) == 12 && all_hex(text, 12);
}

void hex12_to_mac(const char *text, uint8_t mac[6])
{
	for (int i = 0; i < 6; i++) {
		// A character that is no hexadecimal digit counts as 0, so "G5" gives 0x05.
		int hi = hex_digit_value(text[2 * i]);
		int lo = hex_digit_value(text[2 * i + 1]);
		mac[i] = static_cast<uint8_t>((hi < 0 ? 0 : hi) << 4 | (lo < 0 ? 0 : lo));
	}
}
