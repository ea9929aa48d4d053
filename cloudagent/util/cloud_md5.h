// MD5 (RFC 1321) of a byte string, through OpenSSL's EVP interface.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t CLOUD_MD5_SIZE = 16;
inline constexpr size_t CLOUD_MD5_HEX_SIZE = 33; // 32 digits and the NUL

// 0, or -1 when the library fails.
int cloud_md5(const void *data, size_t len, uint8_t out[CLOUD_MD5_SIZE]);
// The digest as 32 lowercase hexadecimal digits.
void cloud_md5_hex(const uint8_t digest[CLOUD_MD5_SIZE], char out[CLOUD_MD5_HEX_SIZE]);
