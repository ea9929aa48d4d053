// languard: port tags, the service check of packets for the router, and the
// local_access_flag value.
#include <gtest/gtest.h>

#include <string>

#include "languard_logic.h"

namespace {

// Follows a packet's way through the port guard in three steps: a port name and two lists give tag
// bits, the tag and the flag value give a mode, and the mode with a port number says whether a
// service is closed. Tag 0, for a port in neither list, leads to the mode that closes nothing. The
// last test covers the text from which the flag value is read.
TEST(LanguardTag, ListsOfThePort) {
  EXPECT_EQ(lg_port_tag("wlan1-1 wlan0", "eth3", "wlan1-1"), LG_TAG_DEVICE);
  EXPECT_EQ(lg_port_tag("wlan1-1", "eth3 eth2", "eth2"), LG_TAG_DENY_ALL);
  EXPECT_EQ(lg_port_tag("eth2", "eth2", "eth2"), LG_TAG_DEVICE | LG_TAG_DENY_ALL);
  EXPECT_EQ(lg_port_tag("wlan1-1", "eth3", "eth1"), 0);

  EXPECT_EQ(lg_mode_of(0, 1), LG_MODE_NONE);
  EXPECT_EQ(lg_mode_of(LG_TAG_DEVICE, 0), LG_MODE_STRICT);
  EXPECT_EQ(lg_mode_of(LG_TAG_DEVICE, 7), LG_MODE_RELAXED);
  // The deny-all bit alone stays strict with flag 1; together with the device bit the same flag
  // relaxes it.
  EXPECT_EQ(lg_mode_of(LG_TAG_DENY_ALL, 1), LG_MODE_STRICT);
  EXPECT_EQ(lg_mode_of(LG_TAG_DEVICE | LG_TAG_DENY_ALL, 1), LG_MODE_RELAXED);
  // Other bits of the traffic-control index are not ours.
  EXPECT_EQ(lg_mode_of(0xfa, 0), LG_MODE_NONE);
}

// What relaxed mode closes is a subset of what strict mode closes: TCP 445 opens up, 22 stays
// closed. UDP also depends on the IP version: 20002 is closed for IPv6 and open for IPv4.
TEST(LanguardPorts, ClosedSets) {
  struct {
    u16 port;
    bool tcp_strict, tcp_relaxed;
  } tcp[] = {
      {22, true, true},     {80, true, true},    {443, true, true},  {20001, true, true},
      {20002, true, true},  {20, true, false},   {21, true, false},  {139, true, false},
      {445, true, false},   {2222, true, false}, {8200, true, false}, {20005, true, false},
      {53, false, false},   {67, false, false},  {8080, false, false}, {0, false, false},
      {20003, false, false},
  };
  for (const auto &c : tcp) {
    SCOPED_TRACE("tcp " + std::to_string(c.port));
    EXPECT_EQ(lg_tcp_closed(c.port, LG_MODE_STRICT), c.tcp_strict);
    EXPECT_EQ(lg_tcp_closed(c.port, LG_MODE_RELAXED), c.tcp_relaxed);
    EXPECT_FALSE(lg_tcp_closed(c.port, LG_MODE_NONE));
  }
  struct {
    u16 port;
    bool v6;
    bool strict, relaxed;
  } udp[] = {
      {137, false, true, false}, {138, true, true, false}, {139, false, false, false},
      {20002, true, true, true}, {20002, false, false, false}, {53, false, false, false},
      {67, true, false, false},  {22, false, false, false},
  };
  for (const auto &c : udp) {
    SCOPED_TRACE("udp " + std::to_string(c.port) + (c.v6 ? " v6" : " v4"));
    EXPECT_EQ(lg_udp_closed(c.port, LG_MODE_STRICT, c.v6), c.strict);
    EXPECT_EQ(lg_udp_closed(c.port, LG_MODE_RELAXED, c.v6), c.relaxed);
    EXPECT_FALSE(lg_udp_closed(c.port, LG_MODE_NONE, c.v6));
  }
}

TEST(LanguardFlag, ParsedLikeADecimalInteger) {
  struct {
    std::string text;
    int rc, value;
  } cases[] = {
      {"1\n", 0, 1},
      {"0", 0, 0},
      {"  42", 0, 42},
      {"-3\n", 0, -3},
      {"+7", 0, 7},
      {"12abc", 0, 12},
      {"2147483647", 0, 2147483647},
      {"-2147483648", 0, -2147483647 - 1},
      {"2147483648", -EPERM, 99},
      {"99999999999999999999", -EPERM, 99},
      {"on\n", -EPERM, 99},
      {"", -EPERM, 99},
      {"\n", -EPERM, 99},
      {"-", -EPERM, 99},
      {std::string(31, ' ') , -EPERM, 99},
      {std::string(30, '0') + "1", 0, 1},
      {std::string(31, '0') + "1", -EINVAL, 99},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    // No good case yields 99, so a failed parse that writes the output shows up. The size limit is
    // 31 bytes: thirty zeros and a 1 give 1, one more zero gives -EINVAL.
    int value = 99;
    EXPECT_EQ(lg_parse_flag(c.text.data(), c.text.size(), &value), c.rc);
    EXPECT_EQ(value, c.value);
  }
}

}  // namespace
