// Helpers shared by the ubus unit tests: hex byte strings and message building.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// "00 06 0a" -> {0x00, 0x06, 0x0a}; whitespace is ignored.
inline Bytes hex(const std::string &text)
{
    Bytes out;
    int hi = -1;
    for (char ch : text) {
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

inline std::string to_hex(const Bytes &b)
{
    std::string s;
    char tmp[4];
    for (size_t i = 0; i < b.size(); i++) {
        std::snprintf(tmp, sizeof(tmp), "%02x", b[i]);
        if (i)
            s += ' ';
        s += tmp;
    }
    return s;
}
