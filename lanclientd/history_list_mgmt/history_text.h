// Which texts the history file can hold and give back unchanged: uci refuses a
// value with a control byte other than tab, line feed and carriage return, or
// with DEL; the bus replies must stay valid UTF-8 for JSON readers.
#pragma once

#include <cstddef>

// A value uci takes as it is.
bool history_value_storable(const char *text);
// The value as the file receives it: every byte uci would refuse becomes '^',
// as names from the network are cleaned; at most size - 1 bytes.
void history_value_for_file(const char *text, char *out, size_t size);
// Well-formed UTF-8: no stray or missing continuation bytes, no overlong forms,
// no UTF-16 surrogates, nothing above U+10FFFF.
bool utf8_text_valid(const char *text);
// A nickname that can be stored and read back as valid text: 1 to 64 bytes,
// storable, valid UTF-8.
bool history_nickname_storable(const char *nickname);
