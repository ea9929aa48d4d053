// Host iwinfo: backend look-up for names that are not wireless interfaces,
// and the association entry's layout (what routers' libraries put where).
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

// A router's iwinfo.h has no C++ guard, and its utils.h draws -Wignored-qualifiers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-qualifiers"
extern "C" {
#include <iwinfo.h>
}
#pragma GCC diagnostic pop

// A null result is the expected answer for each name, including ones that would step through
// directories if pasted into a path, the empty name and a null pointer.
TEST(IwinfoBackend, NullForNamesThatAreNotWirelessInterfaces)
{
	// 64 characters are far beyond Linux's limit of 15 for an interface name.
	const std::string too_long(64, 'w');
	for (const char *name : {"lo", "nosuch0", "", "../lo", "lo/..", ".", "..",
				 "phy80211", too_long.c_str()})
		EXPECT_EQ(iwinfo_backend(name), nullptr) << "'" << name << "'";
	EXPECT_EQ(iwinfo_backend(nullptr), nullptr);
	iwinfo_finish();
	iwinfo_finish();  // closing twice, or without ever opening, is harmless
}

TEST(IwinfoBackend, BufferSizeMatchesRouterLibrary)
{
	EXPECT_EQ(IWINFO_BUFSIZE, 24576);
	// Using the macro as an array bound also proves that it is a compile-time constant, as callers
	// with static buffers need.
	EXPECT_EQ(sizeof(char[IWINFO_BUFSIZE]), 24576u);
}

#ifdef IWINFO_HOST_LAYOUT
// Callers step through the buffer by sizeof the entry, so one shifted field or a different total
// size would garble the stations after the first.
TEST(IwinfoLayout, AssoclistEntryMatchesCurrentLibrary)
{
	using E = iwinfo_assoclist_entry;
	struct Field {
		const char *name;
		size_t offset, expected;
	};
	// Some gaps are alignment padding: noise is at 8 but inactive at 12. The rates at 40 and 52
	// lie 12 bytes apart, the size of iwinfo_rate_entry checked below.
	const Field fields[] = {
		{"mac", offsetof(E, mac), 0},
		{"signal", offsetof(E, signal), 6},
		{"signal_avg", offsetof(E, signal_avg), 7},
		{"noise", offsetof(E, noise), 8},
		{"inactive", offsetof(E, inactive), 12},
		{"connected_time", offsetof(E, connected_time), 16},
		{"rx_packets", offsetof(E, rx_packets), 20},
		{"tx_packets", offsetof(E, tx_packets), 24},
		{"rx_drop_misc", offsetof(E, rx_drop_misc), 32},
		{"rx_rate", offsetof(E, rx_rate), 40},
		{"tx_rate", offsetof(E, tx_rate), 52},
		{"rx_bytes", offsetof(E, rx_bytes), 64},
		{"tx_bytes", offsetof(E, tx_bytes), 72},
		{"tx_retries", offsetof(E, tx_retries), 80},
		{"tx_failed", offsetof(E, tx_failed), 84},
		{"t_offset", offsetof(E, t_offset), 88},
		{"thr", offsetof(E, thr), 100},
		{"llid", offsetof(E, llid), 104},
		{"plid", offsetof(E, plid), 106},
		{"plink_state", offsetof(E, plink_state), 108},
		{"local_ps", offsetof(E, local_ps), 124},
		{"peer_ps", offsetof(E, peer_ps), 140},
		{"nonpeer_ps", offsetof(E, nonpeer_ps), 156},
		{"rate.mcs", offsetof(iwinfo_rate_entry, mcs), 4},
		{"rate.he_gi", offsetof(iwinfo_rate_entry, he_gi), 6},
		{"rate.mhz", offsetof(iwinfo_rate_entry, mhz), 8},
		{"rate.eht_gi", offsetof(iwinfo_rate_entry, eht_gi), 11},
	};
	for (const Field &f : fields)
		EXPECT_EQ(f.offset, f.expected) << f.name;
	EXPECT_EQ(sizeof(iwinfo_rate_entry), 12u);
	EXPECT_EQ(sizeof(E), 176u);
	// 24576 / 176 is 139 whole entries (24464 bytes) with 112 bytes left over.
	EXPECT_EQ(IWINFO_BUFSIZE / sizeof(E), 139u);
}

TEST(IwinfoLayout, FlagBitsShareTheByteAtOffset96)
{
	iwinfo_assoclist_entry e{};
	e.is_authorized = 1;
	e.is_tdls = 1;
	const auto *bytes = reinterpret_cast<const unsigned char *>(&e);
	// Checks both directions: byte 96 must be set and every other byte must stay zero. Which bit
	// each flag takes is left open.
	for (size_t i = 0; i < sizeof(e); i++)
		EXPECT_EQ(bytes[i] != 0, i == 96) << "byte " << i;
}
#endif
