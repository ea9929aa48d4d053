/*
 * Checks the steps by which a refresh cycle turns kernel neighbour records into the client table.
 * Hand-built netlink bytes go through the merge, which sorts addresses into clients or probe
 * candidates; further tests take silent candidates, remembered address slots, naming and
 * publishing one by one. These steps share the global client table, slot table, association list
 * and probe list, which the fixture resets around each test. The last tests cover the contact with
 * other writers: a cycle gives way to a held lock, and publishing keeps slots changed in the
 * meantime.
 */
#include "core/client_table.h"
#include "core/config_snapshot.h"
#include "core/refresh_cycle.h"
#include "observe/arp_probe.h"
#include "observe/assoc_list.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Lays out one neighbour message per call: a 16-byte netlink header, the 12-byte neighbour header
// and then the attributes. With an address and a MAC this makes 28 + 8 + 12 = 48 bytes.
struct DumpBuilder {
	std::vector<uint8_t> bytes;
	void add(const char *dst, const uint8_t *mac, uint16_t state = 0x02)
	{
		std::vector<uint8_t> m(28, 0);
		m[16] = 2;
		memcpy(&m[24], &state, 2);
		auto attr = [&](uint16_t type, const void *p, uint16_t n) {
			uint16_t len = static_cast<uint16_t>(4 + n);
			size_t at = m.size();
			// The attribute's length field leaves out the padding, but the next attribute must
			// start on a multiple of 4: a MAC has length 10 and takes up 12 bytes.
			m.resize(at + ((len + 3u) & ~3u));
			memcpy(&m[at], &len, 2);
			memcpy(&m[at + 2], &type, 2);
			memcpy(&m[at + 4], p, n);
		};
		uint32_t a = inet_addr(dst);
		attr(1, &a, 4);
		if (mac)
			attr(2, mac, 6);
		// The total is known only once the attributes are in, so the header is completed last.
		uint32_t len = static_cast<uint32_t>(m.size());
		memcpy(&m[0], &len, 4);
		uint16_t type = 28;
		memcpy(&m[4], &type, 2);
		bytes.insert(bytes.end(), m.begin(), m.end());
	}
};

const uint8_t MAC1[6] = {2, 0, 0, 0, 0, 1};
const uint8_t MAC2[6] = {2, 0, 0, 0, 0, 2};
const uint8_t MAC3[6] = {2, 0, 0, 0, 0, 3};
const uint8_t MAC4[6] = {2, 0, 0, 0, 0, 4};
const uint8_t MAC5[6] = {2, 0, 0, 0, 0, 5};

struct MergeTest : ::testing::Test {
	void SetUp() override
	{
		client_table_init();
		arp_slot_table = ArpSlotTable{};
		assoc_list = AssocList{};
		probe_list_clear();
		strcpy(lan_ipaddr, "192.168.0.1");
		lan_prefix_len = 24;
		strcpy(sys_mode, "router");
	}
	void TearDown() override
	{
		client_table_clear();
		probe_list_clear();
	}
	static void associate(const uint8_t *mac) { memcpy(assoc_list.macs[assoc_list.count++], mac, 6); }
	static std::vector<std::string> table()
	{
		std::vector<std::string> out;
		for (ClientEntry *e = client_table.head; e; e = e->next)
			out.push_back(ip_to_string(e->ip).get());
		return out;
	}
	static std::vector<std::string> candidates()
	{
		std::vector<std::string> out;
		for (ProbeCandidate *c = probe_list.head; c; c = c->next)
			out.push_back(c->ip);
		return out;
	}
};

TEST_F(MergeTest, AssociatedSingleAddressStationsAreTakenOthersProbed)
{
	associate(MAC1);
	associate(MAC3);
	associate(MAC5);
	// Set beforehand so that the failed record for .15 has a slot to remove.
	arp_slot_set(inet_addr("192.168.0.15"), MAC4);
	DumpBuilder d;
	d.add("192.168.0.10", MAC1);
	d.add("192.168.0.11", MAC2);          // not associated: probe
	d.add("192.168.0.12", MAC3);          // associated, but two addresses: probe both
	d.add("192.168.0.13", MAC3);
	d.add("10.0.0.5", MAC1);              // outside the LAN prefix
	d.add("192.168.0.14", MAC4, 0x40);    // no-ARP
	d.add("192.168.0.15", nullptr, 0x20); // failed: its slot goes
	d.add("192.168.0.16", MAC5, 0x04);
	d.add("192.168.0.17", MAC5, 0x20);    // a failed record does not count as a second address
	merge_neighbour_records(d.bytes.data(), d.bytes.size());

	// .17 is listed although its state is failed: unlike .15 it carries a MAC, and that station is
	// associated.
	EXPECT_EQ(table(), (std::vector<std::string>{"192.168.0.10", "192.168.0.16", "192.168.0.17"}));
	// The order is not that of the dump: .13 comes before .12, both from MAC3, while .11 stays in
	// front.
	EXPECT_EQ(candidates(), (std::vector<std::string>{"192.168.0.11", "192.168.0.13", "192.168.0.12"}));
	// The last octet of the address is the slot index. Accepted clients have an active slot, while
	// the candidate .11 has none at this point.
	EXPECT_EQ(arp_slot_table.slots[10].active, 1u);
	EXPECT_EQ(arp_slot_table.slots[16].active, 1u);
	EXPECT_EQ(arp_slot_table.slots[15].ip, 0u);
	EXPECT_EQ(arp_slot_table.slots[11].ip, 0u);
	EXPECT_FALSE(mac_has_single_ip(MAC3, d.bytes.data(), d.bytes.size()));
	// Of .16 and .17 only the first counts, because the second record is failed.
	EXPECT_TRUE(mac_has_single_ip(MAC5, d.bytes.data(), d.bytes.size()));
	EXPECT_TRUE(mac_has_single_ip(MAC1, d.bytes.data(), d.bytes.size()));  // 10.0.0.5 is not LAN
}

TEST_F(MergeTest, SilentCandidatesLoseTheirSlots)
{
	arp_slot_set(inet_addr("192.168.0.20"), MAC1);
	arp_slot_set(inet_addr("192.168.0.21"), MAC2);
	probe_list_add("192.168.0.20", MAC1);
	// Stands in for a reply to the probe; the other candidate stays unanswered.
	probe_list_add("192.168.0.21", MAC2)->answered = 1;
	drop_silent_candidates();
	EXPECT_EQ(arp_slot_table.slots[20].ip, 0u);
	EXPECT_EQ(arp_slot_table.slots[21].ip, inet_addr("192.168.0.21"));
	// The list is emptied whether or not a candidate answered, so its entries cannot be used after
	// this call.
	EXPECT_EQ(probe_list.head, nullptr);
}

TEST_F(MergeTest, RememberedAssociatedPairsReturnInSlotOrder)
{
	associate(MAC1);
	associate(MAC2);
	arp_slot_set(inet_addr("192.168.0.9"), MAC1);
	arp_slot_set(inet_addr("192.168.0.3"), MAC2);
	arp_slot_set(inet_addr("10.1.1.7"), MAC1);  // outside the prefix
	arp_slot_set(inet_addr("192.168.0.5"), MAC3);
	// Puts the slots into the state at the start of a cycle: pairs are remembered but not yet
	// confirmed. Setting .5 again afterwards makes that one active.
	arp_slots_reset_active();
	arp_slot_set(inet_addr("192.168.0.5"), MAC3);  // confirmed by this cycle: left alone
	client_table_add(inet_addr("192.168.0.100"), MAC4);
	revalidate_arp_slots();
	// Slots are walked by index, so .3 comes before .9 although it was stored later, and both
	// follow the client already in the table. .5 is not added.
	EXPECT_EQ(table(), (std::vector<std::string>{"192.168.0.100", "192.168.0.3", "192.168.0.9"}));
	// An address outside the prefix loses its slot even though its station is associated.
	EXPECT_EQ(arp_slot_table.slots[7].ip, 0u);
	EXPECT_EQ(arp_slot_table.slots[3].active, 1u);
	EXPECT_EQ(arp_slot_table.slots[9].active, 1u);
}

TEST_F(MergeTest, NamesFromLeasesAndDeviceTypes)
{
	std::vector<LeaseRecord> leases(3);
	memcpy(leases[0].mac, MAC1, 6);
	strcpy(leases[0].hostname, "alpha");
	strcpy(leases[0].ip, "192.168.0.10");
	leases[0].device_type = 2;
	memcpy(leases[1].mac, MAC2, 6);
	strcpy(leases[1].hostname, "*");
	strcpy(leases[1].ip, "192.168.0.11");
	leases[1].device_type = -1;
	// This lease has the address of the second client but another MAC, which separates lookup by
	// address from lookup by MAC.
	memcpy(leases[2].mac, MAC5, 6);
	strcpy(leases[2].hostname, "by-address");
	strcpy(leases[2].ip, "192.168.0.12");
	leases[2].device_type = 7;

	client_table_add(inet_addr("192.168.0.10"), MAC1);
	client_table_add(inet_addr("192.168.0.12"), MAC3);
	ClientEntry *named = client_table_add(inet_addr("192.168.0.13"), MAC4);
	strcpy(named->hostname, "kept");
	// The result counts clients that have a name afterwards: two named from leases and the one
	// that already had its own.
	EXPECT_EQ(name_clients(leases.data(), leases.size()), 3u);
	assign_device_types(leases.data(), leases.size());
	ClientEntry *e = client_table.head;
	EXPECT_STREQ(e->hostname, "alpha");
	EXPECT_EQ(e->device_type, 2);
	e = e->next;
	EXPECT_STREQ(e->hostname, "by-address");
	EXPECT_EQ(e->device_type, -1);  // device types only by MAC
	EXPECT_STREQ(named->hostname, "kept");
}

TEST_F(MergeTest, CycleGivesWayToAWriter)
{
	client_table_add(inet_addr("192.168.0.10"), MAC1);
	int result = 0;
	{
		TableWriteLock held;  // as "update" or another cycle holds it
		// The cycle runs on a second thread while this one holds the lock. If it waited for the
		// lock instead of returning, join would never come back.
		std::thread other([&] { result = refresh_cycle(); });
		other.join();
	}
	EXPECT_EQ(result, -2);
	EXPECT_EQ(table(), (std::vector<std::string>{"192.168.0.10"}));  // untouched
}

}  // namespace

namespace {

TEST_F(MergeTest, PublishingKeepsSlotsThatAWriterChangedMeanwhile)
{
	client_table_add(inet_addr("192.168.0.10"), MAC1);
	arp_slot_set(inet_addr("192.168.0.20"), MAC1);
	arp_slot_set(inet_addr("192.168.0.21"), MAC2);
	// The publish step compares three tables: this snapshot, the cycle's working copy and the live
	// table. Where live and snapshot still agree, the cycle's slot is taken; where they differ, a
	// writer was there and the live slot stays.
	ArpSlotTable before = arp_slot_table;
	ArpSlotTable slots = before;
	ClientTable next = {};
	client_table_add(next, inet_addr("192.168.0.30"), MAC3);
	arp_slot_clear(slots, inet_addr("192.168.0.20"));      // the cycle drops .20 and .21
	arp_slot_clear(slots, inet_addr("192.168.0.21"));
	arp_slot_set(slots, inet_addr("192.168.0.30"), MAC3);  // and learns .30
	// Without a table argument the call changes the live table, so .21 now differs from the
	// snapshot, which has MAC2.
	arp_slot_set(inet_addr("192.168.0.21"), MAC4);         // "report_neigh" during the cycle

	// The client tables are exchanged, not copied: next goes in with .30 and comes out with the
	// old entry .10.
	refresh_cycle_publish(next, slots, before);
	EXPECT_EQ(table(), (std::vector<std::string>{"192.168.0.30"}));
	ASSERT_NE(next.head, nullptr);  // the old table, for the caller to free
	EXPECT_EQ(next.head->ip, inet_addr("192.168.0.10"));
	client_table_clear(next);
	// Nobody touched .20 in the live table, so the cycle's removal takes effect.
	EXPECT_EQ(arp_slot_table.slots[20].ip, 0u);
	EXPECT_EQ(arp_slot_table.slots[30].ip, inet_addr("192.168.0.30"));
	EXPECT_TRUE(arp_slot_matches(inet_addr("192.168.0.21"), MAC4));  // the writer's pair stands
}

}  // namespace
