// DNS queries as LAN clients send them, for the login modules' tests.
#ifndef LOGIN_TEST_DNS_QUERY_H
#define LOGIN_TEST_DNS_QUERY_H

#include <cstdint>
#include <string>
#include <vector>

namespace login_test {

using Bytes = std::vector<uint8_t>;

// A name in DNS wire form, without the root byte.
inline Bytes wire(const std::string &name) {
  Bytes out;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    out.push_back(uint8_t(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

// A query with ID 0x1234 and one question of class IN.
inline Bytes query(const std::string &name, uint16_t qtype, uint16_t flags = 0x0100) {
  Bytes q = {0x12, 0x34, uint8_t(flags >> 8), uint8_t(flags), 0, 1, 0, 0, 0, 0, 0, 0};
  Bytes w = wire(name);
  q.insert(q.end(), w.begin(), w.end());
  q.insert(q.end(), {0, uint8_t(qtype >> 8), uint8_t(qtype), 0, 1});
  return q;
}

}  // namespace login_test

#endif  // LOGIN_TEST_DNS_QUERY_H
