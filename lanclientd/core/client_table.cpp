/*
 * Keeps the list of LAN clients and the address/MAC slots, and translates their stored values into
 * reply texts. Most table and slot operations come in two forms: the short one works on the
 * process-wide object and forwards to the one that takes a table, which a caller can also use on a
 * copy of its own. Entries are allocated singly, owned by the table they are appended to, and
 * released when it is cleared. Nothing here locks, so callers working on the shared objects must
 * hold client_table_lock.
 */
#include "core/client_table.h"

#include "core/diag.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

ClientTable client_table;
ArpSlotTable arp_slot_table;
pthread_rwlock_t client_table_lock = PTHREAD_RWLOCK_INITIALIZER;

// The position of a name is the stored device type index, so reordering the list changes the
// meaning of existing entries.
const char device_type_names[DEVICE_TYPE_COUNT][DEVICE_TYPE_NAME_SIZE] = {
	"other", "pc", "phone", "laptop", "tablet", "entertainment", "printer", "iot_device",
};


void client_table_init()
{
	client_table.head = nullptr;
	client_table.tail = nullptr;
}

void client_table_clear()
{
	client_table_clear(client_table);
}

void client_table_clear(ClientTable &table)
{
	ClientEntry *e = table.head;
	while (e) {
		// The link has to be read before the entry is deleted.
		ClientEntry *next = e->next;
		delete e;
		e = next;
	}
	table.head = nullptr;
	table.tail = nullptr;
}

ClientEntry *client_entry_new()
{
	ClientEntry *e = new (std::nothrow) ClientEntry{};
	if (!e) {
		diag_write("client_mgmt: out of memory.\n");
		return nullptr;
	}
	// Zeroed memory would mean index 0, "other"; -1 marks the type as unknown.
	e->device_type = -1;
	return e;
}

void client_table_append(ClientEntry *entry)
{
	client_table_append(client_table, entry);
}

// The table takes ownership and later deletes the entry, so it must come from new and be in one
// table only. The tail pointer makes appending constant-time and keeps the order of arrival.
void client_table_append(ClientTable &table, ClientEntry *entry)
{
	entry->next = nullptr;
	if (table.tail)
		table.tail->next = entry;
	else
		table.head = entry;
	table.tail = entry;
}

ClientEntry *client_table_add(uint32_t ip, const uint8_t *mac)
{
	return client_table_add(client_table, ip, mac);
}

ClientEntry *client_table_add(ClientTable &table, uint32_t ip, const uint8_t *mac)
{
	ClientEntry *e = client_entry_new();
	if (!e)
		return nullptr;
	e->ip = ip;
	// Without a MAC the entry keeps six zero bytes.
	if (mac)
		memcpy(e->mac, mac, MAC_LEN);
	client_table_append(table, e);
	return e;
}

ClientEntry *client_table_find_by_ip(uint32_t ip)
{
	for (ClientEntry *e = client_table.head; e; e = e->next)
		if (e->ip == ip)
			return e;
	return nullptr;
}

ClientEntry *client_table_find_by_mac(const uint8_t *mac)
{
	return client_table_find_by_mac(client_table, mac);
}

ClientEntry *client_table_find_by_mac(const ClientTable &table, const uint8_t *mac)
{
	if (!mac)
		return nullptr;
	for (ClientEntry *e = table.head; e; e = e->next)
		if (mac_equal(e->mac, mac))
			return e;
	return nullptr;
}

bool client_table_contains(uint32_t ip, const uint8_t *mac)
{
	return client_table_contains(client_table, ip, mac);
}

bool client_table_contains(const ClientTable &table, uint32_t ip, const uint8_t *mac)
{
	// Address and MAC must match in the same entry; a match spread over two entries does not
	// count.
	for (ClientEntry *e = table.head; e; e = e->next)
		if (e->ip == ip && mac_equal(e->mac, mac))
			return true;
	return false;
}

size_t client_table_length()
{
	size_t n = 0;
	for (ClientEntry *e = client_table.head; e; e = e->next)
		n++;
	return n;
}

bool mac_equal(const uint8_t *a, const uint8_t *b)
{
	// A null pointer equals nothing, not even another null.
	return a && b && memcmp(a, b, MAC_LEN) == 0;
}

void ipv4_to_text(uint32_t ip, char text[IPV4_TEXT_SIZE])
{
	// In network order the bytes already lie in reading order, so this works on machines of either
	// byte order.
	const auto *o = reinterpret_cast<const uint8_t *>(&ip);
	snprintf(text, IPV4_TEXT_SIZE, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
}

std::unique_ptr<char[]> ip_to_string(uint32_t ip)
{
	std::unique_ptr<char[]> text(new (std::nothrow) char[IPV4_TEXT_SIZE]);
	if (text)
		ipv4_to_text(ip, text.get());
	return text;
}

void mac_to_dashed_text(const uint8_t *mac, char text[MAC_TEXT_SIZE], bool upper)
{
	snprintf(text, MAC_TEXT_SIZE, upper ? "%02X-%02X-%02X-%02X-%02X-%02X" : "%02x-%02x-%02x-%02x-%02x-%02x", mac[0],
		 mac[1], mac[2], mac[3], mac[4], mac[5]);
}

int device_type_from_name(const char *name)
{
	if (!name)
		return -1;
	for (int i = 0; i < DEVICE_TYPE_COUNT; i++)
		if (strcasecmp(device_type_names[i], name) == 0)
			return i;
	return -1;
}

const char *device_type_name(int32_t index)
{
	if (index < 0 || index >= DEVICE_TYPE_COUNT)
		return "unknown";
	return device_type_names[index];
}

const char *wire_type_text(uint8_t wire_type)
{
	switch (wire_type) {
	case WIRE_2G: return "2.4G";
	case WIRE_5G: return "5G";
	case WIRE_5G_2: return "5G_2";
	case WIRE_6G: return "6G";
	case WIRE_IOT_2G: return "iot_2.4G";
	case WIRE_IOT_5G: return "iot_5G";
	case WIRE_IOT_5G_2: return "iot_5G_2";
	case WIRE_WIRED: return "wired";
	default: return "UNKNOW";
	}
}

const char *guest_text(uint8_t wire_type, uint8_t guest)
{
	// A wired port is never a guest network, whatever the guest byte says.
	if (wire_type == WIRE_WIRED || guest == GUEST_NO)
		return "NON_GUEST";
	if (guest == GUEST_YES)
		return "GUEST";
	return "UNKNOW";
}

unsigned arp_slot_index(uint32_t ip)
{
	return ntohl(ip) & 0xffu;
}

void arp_slot_set(uint32_t ip, const uint8_t *mac)
{
	arp_slot_set(arp_slot_table, ip, mac);
}

void arp_slot_set(ArpSlotTable &slots, uint32_t ip, const uint8_t *mac)
{
	if (ip == 0 || !mac)
		return;
	ArpSlot &s = slots.slots[arp_slot_index(ip)];
	memcpy(s.mac, mac, MAC_LEN);
	s.ip = ip;
	s.active = 1;
}

void arp_slot_clear(uint32_t ip)
{
	arp_slot_clear(arp_slot_table, ip);
}

void arp_slot_clear(ArpSlotTable &slots, uint32_t ip)
{
	// Zero marks an empty slot; as an address it would select slot 0.
	if (ip == 0)
		return;
	slots.slots[arp_slot_index(ip)] = ArpSlot{};
}

bool arp_slot_matches(uint32_t ip, const uint8_t *mac)
{
	if (ip == 0 || !mac)
		return false;
	// The address only picks the slot; the MAC decides, whether or not the slot is active.
	return mac_equal(arp_slot_table.slots[arp_slot_index(ip)].mac, mac);
}

void arp_slots_reset_active()
{
	arp_slots_reset_active(arp_slot_table);
}

// Clears only the flags, so the address/MAC pairs survive.
void arp_slots_reset_active(ArpSlotTable &slots)
{
	for (ArpSlot &s : slots.slots)
		s.active = 0;
}
