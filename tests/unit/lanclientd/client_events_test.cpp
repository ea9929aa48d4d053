// The changes between two looks at the ClientTable, and the events' fields.
#include "client_events.h"
#include "history_events.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One client at 02-00-00-00-00-xx; the tests tell devices apart by that last byte.
ClientEntry row(const char *ip, uint8_t mac_last, const char *name, uint8_t wire = WIRE_WIRED, uint8_t guest = GUEST_NO)
{
	ClientEntry e = {};
	e.ip = inet_addr(ip);
	const uint8_t mac[MAC_LEN] = {2, 0, 0, 0, 0, mac_last};
	memcpy(e.mac, mac, MAC_LEN);
	snprintf(e.hostname, sizeof e.hostname, "%s", name);
	e.wire_type = wire;
	e.guest = guest;
	e.device_type = -1;
	return e;
}

// Links the rows into a list as the ClientTable holds them and takes the snapshot. Table and rows
// die on return while the caller goes on using s, so the snapshot must not depend on them.
void snapshot(const std::vector<ClientEntry> &rows, ClientSnapshot &s)
{
	ClientTable table = {};
	std::vector<ClientEntry> linked = rows;
	// The links point into the vector's own storage, so they are set once it has its final size;
	// growing it afterwards would leave them dangling.
	for (size_t i = 0; i < linked.size(); i++)
		linked[i].next = i + 1 < linked.size() ? &linked[i + 1] : nullptr;
	table.head = linked.empty() ? nullptr : &linked[0];
	EXPECT_TRUE(client_snapshot_take(table, s));
}

// "action mac-last-byte ip" per change, with the earlier value for a row that stayed.
std::vector<std::string> changes(const std::vector<ClientEntry> &before, const std::vector<ClientEntry> &after)
{
	std::vector<std::string> out;
	ClientSnapshot b, a;
	snapshot(before, b);
	snapshot(after, a);
	// was is null when a change has no earlier row, hence the test before each use.
	client_snapshot_diff(b, a, [&](ClientChange c, const ClientEntry &now, const ClientEntry *was) {
		struct in_addr addr = {now.ip};
		std::string text = std::string(client_change_name(c)) + " " + std::to_string(now.mac[5]) + " " +
				   inet_ntoa(addr);
		if (was && c == CLIENT_ADDRESS) {
			struct in_addr prev = {was->ip};
			// inet_ntoa reuses one static buffer; the first address is already copied into text by
			// now.
			text += std::string(" was ") + inet_ntoa(prev);
		}
		if (was && c == CLIENT_RENAME)
			text += std::string(" was ") + was->hostname + " now " + now.hostname;
		out.push_back(text);
	});
	return out;
}

TEST(ClientEvents, JoinsLeavesAndChangesOfTheRowsThatStayed)
{
	std::vector<ClientEntry> before = {row("192.168.0.10", 1, "laptop"), row("192.168.0.11", 2, "network device"),
					   row("192.168.0.12", 3, "tv"), row("192.168.0.13", 4, "pad", WIRE_2G)};
	std::vector<ClientEntry> after = {row("192.168.0.10", 1, "laptop"), row("192.168.0.11", 2, "phone"),
					  row("192.168.0.99", 3, "tv"), row("192.168.0.13", 4, "pad", WIRE_5G),
					  row("192.168.0.14", 5, "new")};
	// Rows are paired by MAC: device 3 with a new IP is one address change, not a leave and a
	// join, and device 4 going from 2.4G to 5G at the same IP is a move. The unchanged device 1
	// yields nothing.
	EXPECT_EQ(changes(before, after), (std::vector<std::string>{
						  "rename 2 192.168.0.11 was network device now phone",
						  "address 3 192.168.0.99 was 192.168.0.12",
						  "move 4 192.168.0.13",
						  "join 5 192.168.0.14",
					  }));
	EXPECT_EQ(changes(after, {}), (std::vector<std::string>{"leave 1 192.168.0.10", "leave 2 192.168.0.11",
								"leave 3 192.168.0.99", "leave 4 192.168.0.13",
								"leave 5 192.168.0.14"}));
	EXPECT_EQ(changes({}, {row("192.168.0.10", 1, "a")}), (std::vector<std::string>{"join 1 192.168.0.10"}));
	EXPECT_TRUE(changes(after, after).empty());
}

TEST(ClientEvents, AMacWithSeveralAddressesKeepsTheOnesThatStayed)
{
	// One MAC at .30 and .31; .31 goes, .32 comes: .30 stays as it was.
	std::vector<ClientEntry> before = {row("192.168.0.30", 7, "multi"), row("192.168.0.31", 7, "multi")};
	// The new address comes first on purpose: pairing by position would match .32 with .30. The
	// row whose address stayed has to be set aside first, which leaves .31 as the earlier value of
	// .32.
	std::vector<ClientEntry> after = {row("192.168.0.32", 7, "multi"), row("192.168.0.30", 7, "multi")};
	EXPECT_EQ(changes(before, after), (std::vector<std::string>{"address 7 192.168.0.32 was 192.168.0.31"}));
	// With no new address to pair it with, .31 counts as a leave although its MAC is still
	// present.
	EXPECT_EQ(changes(before, {row("192.168.0.30", 7, "multi")}),
		  (std::vector<std::string>{"leave 7 192.168.0.31"}));
}

// The fields of an event, as (name, text) pairs.
std::vector<std::pair<std::string, std::string>> fields(struct blob_buf &b)
{
	std::vector<std::pair<std::string, std::string>> out;
	struct blob_attr *a;
	size_t rem;
	// Reads each value as a string, so it suits just messages whose fields are all strings.
	blob_for_each_attr(a, b.head, rem) {
		out.emplace_back(blobmsg_name(a), blobmsg_get_string(a));
	}
	return out;
}

TEST(ClientEvents, FieldsAreThoseOfTheRepliesWithTheEarlierValue)
{
	// Zeroed before its first blob_buf_init; later calls start a new message in the same buffer,
	// freed once at the end.
	struct blob_buf b = {};
	ClientEntry was = row("192.168.0.20", 0x1a, "old", WIRE_2G, GUEST_YES);
	ClientEntry now = row("192.168.0.21", 0x1a, "new", WIRE_WIRED, GUEST_YES);
	now.device_type = 1;
	blob_buf_init(&b, 0);
	// Name and address differ too, but a move carries just the earlier band and guest text. Both
	// rows have GUEST_YES, yet the text goes from "GUEST" on 2.4G to "NON_GUEST" on the wire,
	// since a wired client is not shown as a guest.
	client_event_fill(&b, CLIENT_MOVE, now, &was);
	using F = std::vector<std::pair<std::string, std::string>>;
	EXPECT_EQ(fields(b), (F{{"action", "move"}, {"mac", "02-00-00-00-00-1A"}, {"ip", "192.168.0.21"},
				{"hostname", "new"}, {"wire_type", "wired"}, {"guest", "NON_GUEST"},
				{"device_type", "pc"}, {"previous_wire_type", "2.4G"}, {"previous_guest", "GUEST"}}));
	blob_buf_init(&b, 0);
	client_event_fill(&b, CLIENT_LEAVE, was, nullptr);
	// The nine fields above less the two previous_ ones, as there is no earlier row.
	EXPECT_EQ(fields(b).size(), 7u);
	EXPECT_EQ(fields(b)[0], (std::pair<std::string, std::string>{"action", "leave"}));

	HistoryNode node = {};
	memcpy(node.mac, now.mac, MAC_LEN);
	snprintf(node.hostname, sizeof node.hostname, "desk");
	snprintf(node.nickname, sizeof node.nickname, "Anna's");
	node.device_type = 3;
	blob_buf_init(&b, 0);
	history_event_fill(&b, HISTORY_RENAME, history_event_info(node));
	// A history event has its own set of fields: the nickname is added, while address, band and
	// guest text are absent.
	EXPECT_EQ(fields(b), (F{{"action", "rename"}, {"mac", "02-00-00-00-00-1A"}, {"hostname", "desk"},
				{"nickname", "Anna's"}, {"device_type", "laptop"}}));
	blob_buf_free(&b);
}

}  // namespace
