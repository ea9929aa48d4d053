#include "core/refresh_cycle.h"

#include "core/client_table.h"
#include "core/config_snapshot.h"
#include "core/diag.h"
#include "core/heap_buffer.h"
#include "core/text_copy.h"
#include "names/name_cache.h"
#include "names/name_sanitize.h"
#include "observe/arp_probe.h"
#include "observe/assoc_list.h"
#include "observe/bridge_fdb.h"
#include "observe/hook_file.h"
#include "observe/interface_class.h"
#include "observe/lease_index.h"
#include "observe/neigh_dump.h"
#include "observe/neigh_walk.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

pthread_mutex_t refresh_cycle_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// The address (network order) shares the LAN's prefix, as same_subnet tells of
// its dotted-quad text, without writing the text.
bool in_lan(const CycleWork &w, uint32_t ip)
{
	return same_subnet_value(ntohl(ip), ipv4_text_value(w.lan_ipaddr), w.lan_prefix_len);
}

// A neighbour record that names a client: IPv4, not no-ARP, both addresses.
bool usable(const NeighRecord &r)
{
	return r.state != NEIGH_STATE_NOARP && r.has_dst && r.has_lladdr;
}

// With hooks set, all look-ups of a cycle use the one copy already loaded; only a null pointer
// makes each look-up read for itself.
int cycle_hook_lookup(const CycleWork &w, HookRecord *rec, const uint8_t *mac)
{
	return w.hooks ? hook_file_lookup(*w.hooks, rec, mac) : hook_lookup(rec, mac);
}

class CycleLock {
public:
	// A writer holding the table, or another cycle running: give up at once.
	CycleLock()
	{
		// The read lock only tests for a writer and is released at once, so the mutex is never
		// requested while the table lock is held. A writer may still arrive later.
		if (pthread_rwlock_tryrdlock(&client_table_lock) != 0)
			return;
		pthread_rwlock_unlock(&client_table_lock);
		held_ = pthread_mutex_trylock(&refresh_cycle_lock) == 0;
	}
	~CycleLock()
	{
		if (held_)
			pthread_mutex_unlock(&refresh_cycle_lock);
	}
	CycleLock(const CycleLock &) = delete;
	CycleLock &operator=(const CycleLock &) = delete;
	bool held() const { return held_; }

private:
	bool held_ = false;
};

// The probe list lives for one probe step; emptied on every path out of it.
struct ProbeListScope {
	ProbeListScope() { probe_list_clear(); }
	~ProbeListScope() { probe_list_clear(); }
};

bool same_slot(const ArpSlot &a, const ArpSlot &b)
{
	return a.ip == b.ip && a.active == b.active && memcmp(a.mac, b.mac, sizeof a.mac) == 0;
}

// What a cycle builds aside: the next table, its copy of the slots and the slots
// as it found them. Heap-held, as the bus thread runs a cycle on a small stack.
struct CycleState {
	ClientTable next = {};
	ArpSlotTable slots;
	ArpSlotTable before;
	// After publishing, next holds the previous table, so this is where the old entries are freed.
	~CycleState() { client_table_clear(next); }
};

}  // namespace

// Copies the LAN settings but points at the live table and slots, so steps given this work change
// shared data directly. hooks stays null.
CycleWork live_cycle_work()
{
	CycleWork w = {};
	w.table = &client_table;
	w.slots = &arp_slot_table;
	copy_text(w.lan_ipaddr, sizeof w.lan_ipaddr, lan_ipaddr);
	w.lan_prefix_len = lan_prefix_len;
	return w;
}

void refresh_cycle_publish(ClientTable &next, const ArpSlotTable &slots, const ArpSlotTable &before)
{
	TableWriteLock lock;
	// Only the table structs change places; no entry is freed while readers wait.
	ClientTable old = client_table;
	client_table = next;
	next = old;
	// Slots are compared by index: one still equal to its before copy takes the cycle's result,
	// one that differs was changed meanwhile and is left alone.
	for (int i = 0; i < ARP_SLOT_COUNT; i++)
		if (same_slot(arp_slot_table.slots[i], before.slots[i]))
			arp_slot_table.slots[i] = slots.slots[i];
}

bool mac_has_single_ip(const uint8_t *mac, const uint8_t *dump, size_t len, const CycleWork &w)
{
	int count = 0;
	neigh_for_each_ipv4(dump, len, [&](const NeighRecord &r) {
		if (!usable(r) || r.state == NEIGH_STATE_FAILED || !mac_equal(r.lladdr, mac))
			return;
		if (in_lan(w, r.dst))
			count++;
	});
	return count <= 1;
}

void merge_neighbour_records(const uint8_t *dump, size_t len, const CycleWork &w)
{
	neigh_for_each_ipv4(dump, len, [&](const NeighRecord &r) {
		if (r.state == NEIGH_STATE_NOARP)
			return;
		if (r.has_dst && r.has_lladdr) {
			if (!in_lan(w, r.dst))
				return;
			if (assoc_list_contains(r.lladdr) && mac_has_single_ip(r.lladdr, dump, len, w)) {
				if (client_table_add(*w.table, r.dst, r.lladdr))
					arp_slot_set(*w.slots, r.dst, r.lladdr);
			} else {
				char text[IPV4_TEXT_SIZE];
				ipv4_to_text(r.dst, text);
				probe_list_add(text, r.lladdr);
			}
		} else if (r.has_dst && (r.state & NEIGH_STATE_FAILED)) {
			arp_slot_clear(*w.slots, r.dst);
		}
	});
}

void merge_neighbours(const uint8_t *dump, size_t len, const CycleWork &w, AssocBackendLookup backend)
{
	arp_slots_reset_active(*w.slots);
	assoc_list_refresh(backend);
	merge_neighbour_records(dump, len, w);
}

// Must run after probe_run, which comes between filling the list and this step; before it,
// candidates would be dropped without having been asked.
void drop_silent_candidates(const CycleWork &w)
{
	for (ProbeCandidate *c = probe_list.head; c; c = c->next) {
		if (c->answered)
			continue;
		arp_slot_clear(*w.slots, inet_addr(c->ip));
	}
	probe_list_clear();
}

// Adds associated stations that the neighbour merge and the probe did not bring in, taking address
// and name from the hook record. Stations without a record are skipped.
void add_hook_wireless_clients(const CycleWork &w)
{
	for (int i = 0; i < assoc_list.count; i++) {
		const uint8_t *mac = assoc_list.macs[i];
		if (client_table_find_by_mac(*w.table, mac))
			continue;
		HookRecord hook = {};
		if (!cycle_hook_lookup(w, &hook, mac))
			continue;
		ClientEntry *e = client_entry_new();
		if (!e)
			continue;
		e->ip = inet_addr(hook.ipaddr);
		copy_text(e->hostname, sizeof e->hostname, hook.name);
		memcpy(e->mac, mac, 6);
		// "UNKNOWN" with obt_name_ok 0 is no real name: the field is blanked so that name_clients
		// looks for a better one.
		if (strcmp(e->hostname, "UNKNOWN") != 0 || hook.obt_name_ok != 0)
			name_sanitize(e->hostname);
		else
			memset(e->hostname, 0, sizeof e->hostname);
		client_table_append(*w.table, e);
	}
}

void revalidate_arp_slots(const CycleWork &w)
{
	// The socket is taken only when a slot needs a check.
	std::optional<ArpSocketUse> sock;
	for (ArpSlot &slot : w.slots->slots) {
		if (slot.ip == 0 || slot.active)
			continue;
		char text[IPV4_TEXT_SIZE];
		ipv4_to_text(slot.ip, text);
		if (!in_lan(w, slot.ip)) {
			arp_slot_clear(*w.slots, slot.ip);
			continue;
		}
		if (!assoc_list_contains(slot.mac)) {
			if (!sock)
				sock.emplace();
			if (sock->fd() < 0 || arp_check(sock->fd(), text, slot.mac) != 1) {
				arp_slot_clear(*w.slots, slot.ip);
				continue;
			}
		}
		if (client_table_add(*w.table, slot.ip, slot.mac))
			slot.active = 1;
	}
}

size_t name_clients(const LeaseRecord *leases, size_t count, const CycleWork &w)
{
	LeaseIndex index;
	const bool indexed = index.build(leases, count);
	size_t visited = 0;
	for (ClientEntry *e = w.table->head; e; e = e->next, visited++) {
		if (e->hostname[0])
			continue;
		memset(e->hostname, 0, sizeof e->hostname);
		char text[IPV4_TEXT_SIZE];
		ipv4_to_text(e->ip, text);
		int found = indexed ? index.name_lookup(e->mac, e, text) : lease_name_lookup(leases, count, e->mac, e, text);
		if (e->hostname[0])
			continue;
		bool need_query = true;
		if (!found && !sys_mode_is_router()) {
			HookRecord hook = {};
			if (cycle_hook_lookup(w, &hook, e->mac) && name_sanitize(hook.name)) {
				copy_text(e->hostname, sizeof e->hostname, hook.name);
				need_query = strcmp(hook.name, "UNKNOWN") == 0 && hook.obt_name_ok != 1;
			}
		}
		if (need_query && name_lookup(e->ip, e->mac, e) <= 0)
			copy_text(e->hostname, sizeof e->hostname, "network device");
	}
	return visited;
}

void assign_device_types(const LeaseRecord *leases, size_t count, const CycleWork &w)
{
	LeaseIndex index;
	const bool indexed = index.build(leases, count);
	for (ClientEntry *e = w.table->head; e; e = e->next) {
		int32_t type;
		if (indexed ? index.device_type_lookup(e->mac, &type)
			    : lease_device_type_lookup(leases, count, e->mac, &type))
			e->device_type = type;
	}
}

int refresh_cycle()
{
	CycleLock lock;
	if (!lock.held())
		return -2;

	// Every source is read and parsed before the table is touched, and none of
	// them under client_table_lock: a slow or odd source delays only this cycle.
	HeapArray<LeaseRecord> leases;
	if (!leases.allocate(LEASE_RECORDS_STEP)) {
		diag_write("client_mgmt: out of memory.\n");
		return -1;
	}
	int lease_count = lease_file_read(leases);
	if (lease_count < 0) {
		diag_write("client_mgmt: dhcp obtain failed.\n");
		return -1;
	}
	HeapArray<FdbEntry> fdb;
	if (!fdb.allocate(FDB_CHUNK)) {
		diag_write("lanclientd: bridge buff malloc failed.\n");
		return -1;
	}
	int fdb_count = bridge_fdb_read_all(fdb);
	if (fdb_count < 0) {
		diag_write("lanclientd: get bridge failed.\n");
		return -1;
	}
	HeapArray<FdbNode> nodes;
	// An empty forwarding database is no error: nothing is allocated and the buckets stay null.
	if (fdb_count > 0 && !nodes.allocate(static_cast<size_t>(fdb_count))) {
		diag_write("lanclientd: out of memory.\n");
		return -1;
	}
	FdbNode *heads[FDB_BUCKETS] = {};
	fdb_hash_build(fdb.data(), nodes.data(), static_cast<size_t>(fdb_count), heads);
	HeapArray<uint8_t> dump;
	int dump_len = neigh_dump_fetch(dump);
	if (dump_len < 0)
		return -1;
	HookFile hooks;
	if (!sys_mode_is_router())
		hook_file_load(hooks);

	std::unique_ptr<CycleState> state(new (std::nothrow) CycleState);
	if (!state) {
		diag_write("client_mgmt: out of memory.\n");
		return -1;
	}
	CycleWork w = {};
	w.table = &state->next;
	w.slots = &state->slots;
	// Set in router mode too, where the file was not loaded, so no look-up in this cycle reads it
	// again.
	w.hooks = &hooks;
	{
		// Slots, address and prefix are copied under one read lock, so the whole cycle works with
		// settings that belong together.
		TableReadLock read;
		state->before = arp_slot_table;
		copy_text(w.lan_ipaddr, sizeof w.lan_ipaddr, lan_ipaddr);
		w.lan_prefix_len = lan_prefix_len;
	}
	// before stays untouched from here on; publishing compares the live slots with it.
	state->slots = state->before;

	// Every source was read: the next table is built from scratch, aside.
	{
		ProbeListScope probe_scope;
		merge_neighbours(dump.data(), static_cast<size_t>(dump_len), w);
		probe_run(*w.table, *w.slots);
		drop_silent_candidates(w);
	}
	if (!sys_mode_is_router())
		add_hook_wireless_clients(w);
	revalidate_arp_slots(w);
	// heads leads into nodes and fdb, so both buffers must live until this call is done.
	classify_clients(*w.table, heads);
	size_t leases_read = static_cast<size_t>(lease_count);
	int result = static_cast<int>(name_clients(leases.data(), leases_read, w));
	assign_device_types(leases.data(), leases_read, w);
	// The old table comes back in state and is freed after the lock is released.
	refresh_cycle_publish(state->next, state->slots, state->before);
	return result;
}
