/*
 * Computes an MD5 digest in one call and spells a digest out as text.
 */
#include "cloud_md5.h"

#include <openssl/evp.h>

int cloud_md5(const void *data, size_t len, uint8_t out[CLOUD_MD5_SIZE])
{
    unsigned int n = 0;
    if (EVP_Digest(data, len, out, &n, EVP_md5(), nullptr) != 1 || n != CLOUD_MD5_SIZE)
        return -1;
    return 0;
}

void cloud_md5_hex(const uint8_t digest[CLOUD_MD5_SIZE], char out[CLOUD_MD5_HEX_SIZE])
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < CLOUD_MD5_SIZE; ++i) {
        // The high nibble comes first, so the byte 0x3A is written as "3a".
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 0x0F];
    }
    out[2 * CLOUD_MD5_SIZE] = '\0';
}
