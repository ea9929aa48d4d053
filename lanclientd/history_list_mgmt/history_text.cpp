#include "history_list_mgmt/history_text.h"

#include "history_list_mgmt/history_list.h"

#include <cstring>

namespace {

bool byte_storable(unsigned char c)
{
	return (c >= 32 || c == '\t' || c == '\n' || c == '\r') && c != 127;
}

}  // namespace

bool history_value_storable(const char *text)
{
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
		if (!byte_storable(*p))
			return false;
	return true;
}

void history_value_for_file(const char *text, char *out, size_t size)
{
	if (size == 0)
		return;
	size_t i = 0;
	for (; text[i] && i + 1 < size; i++) {
		unsigned char c = static_cast<unsigned char>(text[i]);
		out[i] = byte_storable(c) ? text[i] : '^';
	}
	out[i] = '\0';
}

bool utf8_text_valid(const char *text)
{
	const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
	while (*p) {
		unsigned char c = *p;
		if (c < 0x80) {
			p++;
			continue;
		}
		int more;
		unsigned long cp;
		if (c >= 0xc2 && c <= 0xdf) {
			more = 1;
			cp = c & 0x1f;
		} else if (c >= 0xe0 && c <= 0xef) {
			more = 2;
			cp = c & 0x0f;
		} else if (c >= 0xf0 && c <= 0xf4) {
			more = 3;
			cp = c & 0x07;
		} else {
			return false;  // a continuation byte first, 0xc0/0xc1 (overlong) or beyond 0xf4
		}
		for (int i = 1; i <= more; i++) {
			if ((p[i] & 0xc0) != 0x80)
				return false;  // also stops at the NUL
			cp = (cp << 6) | (p[i] & 0x3f);
		}
		static const unsigned long least[] = {0, 0x80, 0x800, 0x10000};
		if (cp < least[more] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
			return false;
		p += more + 1;
	}
	return true;
}

bool history_nickname_storable(const char *nickname)
{
	size_t len = strnlen(nickname, NICKNAME_SIZE);
	return len >= 1 && len < NICKNAME_SIZE && history_value_storable(nickname) && utf8_text_valid(nickname);
}
