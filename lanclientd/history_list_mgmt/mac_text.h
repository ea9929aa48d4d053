// MAC address texts: the forms bus callers send ("device_mac") and the form of
// the history file's "mac" option.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t HEX12_SIZE = 13;  // 12 digits and the NUL

// 12 hexadecimal digits, or 17 characters with '-' or ':' (mixed allowed) at
// positions 2, 5, 8, 11 and 14 and hexadecimal digits elsewhere.
bool mac_text_valid(const char *text);
// Six bytes from a text that mac_text_valid accepted.
void mac_text_parse(const char *text, uint8_t mac[6]);
// 12 uppercase hexadecimal digits, no separators.
void mac_to_hex12(const uint8_t mac[6], char text[HEX12_SIZE]);
// Exactly 12 hexadecimal digits (either case).
bool hex12_valid(const char *text);
// Two characters per byte; meant for texts that hex12_valid accepted.
void hex12_to_mac(const char *text, uint8_t mac[6]);
