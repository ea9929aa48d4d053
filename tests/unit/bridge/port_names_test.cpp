// The port name lists: what a /proc write stores and which port names match.
#include <gtest/gtest.h>

#include <string>

#include "bridge_logic.h"

namespace {

// Checks the two halves of a port list: storing a written text in a fixed buffer, and looking up
// one name in the stored text. Storing drops one trailing newline yet returns the full byte count,
// so "wlan1 wlan2\n" gives 12 for 11 stored characters. Text that does not fit or holds a NUL is
// refused and the former list stays.
struct StoreCase {
  const char *name;
  std::string text;
  long result;      // count, or the error
  const char *stored;  // list afterwards
};

TEST(PortListStore, WritesAsTheyArrive) {
  const std::string cap_full(15, 'a');  // 16-byte buffer: 15 characters
  const StoreCase cases[] = {
      {"newline dropped", "wlan1 wlan2\n", 12, "wlan1 wlan2"},
      {"no newline keeps the last letter", "wlan1", 5, "wlan1"},
      {"only a newline empties", "\n", 1, ""},
      {"empty write empties", "", 0, ""},
      {"one newline only", "eth1\n\n", 6, "eth1\n"},
      {"exactly full", cap_full, 15, cap_full.c_str()},
      {"exactly full with newline", cap_full + "\n", 16, cap_full.c_str()},
      {"one beyond", cap_full + "b", -EINVAL, "old"},
      {"one beyond with newline", cap_full + "b\n", -EINVAL, "old"},
      {"NUL inside", std::string("eth1\0wlan1\n", 11), -EINVAL, "old"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Refilled for each case, so a refused write is seen to leave "old" in place.
    char buf[16] = "old";
    EXPECT_EQ(port_list_store(buf, sizeof(buf), c.text.data(), c.text.size()), c.result);
    EXPECT_STREQ(buf, c.stored);
  }
}

TEST(PortListHas, NamesCompareWhole) {
  // Far longer than the other names here, to show that the search steps over a long entry to reach
  // wlan1 and that 15 of its characters are no match.
  const std::string long_name(300, 'x');
  const std::string long_list = "eth1 " + long_name + " wlan1";
  struct {
    const char *list, *name;
    bool match;
  } cases[] = {
      {"wlan1 wlan2", "wlan1", true},
      {"wlan1 wlan2", "wlan2", true},
      {"wlan1 wlan2", "wlan", false},
      {"wlan1-1", "wlan1", false},
      {"wlan1", "wlan1-1", false},
      {"wlan1  wlan2", "wlan2", true},
      {" wlan1 ", "wlan1", true},
      {"wlan1 ", "", false},
      {"", "wlan1", false},
      {"", "", false},
      {long_list.c_str(), "wlan1", true},
      {long_list.c_str(), long_name.c_str(), true},
      {long_list.c_str(), "xxxxxxxxxxxxxxx", false},
      {"WLAN1", "wlan1", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("list '") + c.list + "' name '" + c.name + "'");
    EXPECT_EQ(port_list_has(c.list, c.name), c.match);
  }
}

}  // namespace
