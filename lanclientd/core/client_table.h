// The daemon's picture of the LAN: the ClientTable rebuilt by every refresh cycle,
// the ArpSlotTable that remembers address/MAC pairs across cycles, and the
// vocabularies (attachment, guest, device type) every reply uses.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>

inline constexpr size_t HOSTNAME_SIZE = 65;  // 64 characters and the NUL
inline constexpr size_t MAC_LEN = 6;

// Attachment of a client; 0 means "not classified yet".
enum WireType : uint8_t {
	WIRE_UNCLASSIFIED = 0,
	WIRE_2G = 1,
	WIRE_5G = 2,
	WIRE_5G_2 = 3,
	WIRE_6G = 4,
	WIRE_IOT_2G = 5,
	WIRE_IOT_5G = 6,
	WIRE_IOT_5G_2 = 7,
	WIRE_WIRED = 8,
	WIRE_UNKNOWN = 9,
};

enum GuestValue : uint8_t {
	GUEST_UNCLASSIFIED = 0,
	GUEST_YES = 1,
	GUEST_NO = 2,
};

struct ClientEntry {
	char hostname[HOSTNAME_SIZE];  // empty: no name yet
	uint32_t ip;                   // network byte order
	uint8_t mac[MAC_LEN];
	uint8_t wire_type;             // WireType
	uint8_t guest;                 // GuestValue
	int32_t device_type;           // DeviceType index 0..7, -1 unknown
	ClientEntry *next;
};

// Entries in the order the refresh cycle accepted them; no size limit.
struct ClientTable {
	ClientEntry *head;
	ClientEntry *tail;
};

inline constexpr int DEVICE_TYPE_COUNT = 8;
inline constexpr size_t DEVICE_TYPE_NAME_SIZE = 32;
extern const char device_type_names[DEVICE_TYPE_COUNT][DEVICE_TYPE_NAME_SIZE];

inline constexpr int ARP_SLOT_COUNT = 256;

struct ArpSlot {
	uint8_t mac[MAC_LEN];
	uint32_t ip;      // network byte order; 0 marks an empty slot
	uint32_t active;  // 1: confirmed by the current cycle
};

struct ArpSlotTable {
	ArpSlot slots[ARP_SLOT_COUNT];  // indexed by the last octet of the address
};

// Process-wide state. client_table_lock guards both tables; no operation below
// takes it, the callers do.
extern ClientTable client_table;
extern ArpSlotTable arp_slot_table;
extern pthread_rwlock_t client_table_lock;

// Scoped holders of client_table_lock.
class TableReadLock {
public:
	TableReadLock() { pthread_rwlock_rdlock(&client_table_lock); }
	~TableReadLock() { pthread_rwlock_unlock(&client_table_lock); }
	TableReadLock(const TableReadLock &) = delete;
	TableReadLock &operator=(const TableReadLock &) = delete;
};

class TableWriteLock {
public:
	TableWriteLock() { pthread_rwlock_wrlock(&client_table_lock); }
	~TableWriteLock() { pthread_rwlock_unlock(&client_table_lock); }
	TableWriteLock(const TableWriteLock &) = delete;
	TableWriteLock &operator=(const TableWriteLock &) = delete;
};

void client_table_init();
void client_table_clear();
ClientEntry *client_entry_new();
void client_table_append(ClientEntry *entry);
ClientEntry *client_table_add(uint32_t ip, const uint8_t *mac);
ClientEntry *client_table_find_by_ip(uint32_t ip);
ClientEntry *client_table_find_by_mac(const uint8_t *mac);
bool client_table_contains(uint32_t ip, const uint8_t *mac);
size_t client_table_length();

// The same on a table of the caller's: the refresh cycle builds the next table
// aside and publishes it in one step.
void client_table_clear(ClientTable &table);
void client_table_append(ClientTable &table, ClientEntry *entry);
ClientEntry *client_table_add(ClientTable &table, uint32_t ip, const uint8_t *mac);
ClientEntry *client_table_find_by_mac(const ClientTable &table, const uint8_t *mac);
bool client_table_contains(const ClientTable &table, uint32_t ip, const uint8_t *mac);

bool mac_equal(const uint8_t *a, const uint8_t *b);

inline constexpr size_t IPV4_TEXT_SIZE = 16;
inline constexpr size_t MAC_TEXT_SIZE = 18;
// Dotted-quad text of an address in network order.
void ipv4_to_text(uint32_t ip, char text[IPV4_TEXT_SIZE]);
// The same in a new block; empty pointer when out of memory.
std::unique_ptr<char[]> ip_to_string(uint32_t ip);
// Six hexadecimal pairs joined by dashes, in upper or lower case as the reply wants.
void mac_to_dashed_text(const uint8_t *mac, char text[MAC_TEXT_SIZE], bool upper);

int device_type_from_name(const char *name);
// Reply name of a device type index: the table's name, "unknown" for anything else.
const char *device_type_name(int32_t index);

// Reply texts of the attachment and guest values.
const char *wire_type_text(uint8_t wire_type);
const char *guest_text(uint8_t wire_type, uint8_t guest);

unsigned arp_slot_index(uint32_t ip);
void arp_slot_set(uint32_t ip, const uint8_t *mac);
void arp_slot_clear(uint32_t ip);
bool arp_slot_matches(uint32_t ip, const uint8_t *mac);
void arp_slots_reset_active();
// The same on a working copy of the slots.
void arp_slot_set(ArpSlotTable &slots, uint32_t ip, const uint8_t *mac);
void arp_slot_clear(ArpSlotTable &slots, uint32_t ip);
void arp_slots_reset_active(ArpSlotTable &slots);
