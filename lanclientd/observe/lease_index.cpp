#include "observe/lease_index.h"

#include "core/text_copy.h"

#include <cstring>

namespace {

// FNV-1a, then mixed so that the last bytes (where the keys of one LAN
// differ) reach the low bits a table index takes.
uint32_t bytes_hash(const uint8_t *bytes, size_t size, bool text)
{
	uint32_t h = 2166136261u;
	for (size_t i = 0; i < size && (!text || bytes[i]); i++)
		h = (h ^ bytes[i]) * 16777619u;
	h ^= h >> 16;
	h *= 0x7feb352du;
	h ^= h >> 15;
	h *= 0x846ca68bu;
	return h ^ (h >> 16);
}

uint32_t mac_hash(const uint8_t *mac)
{
	return bytes_hash(mac, 6, false);
}

uint32_t text_hash(const char *text, size_t size)
{
	return bytes_hash(reinterpret_cast<const uint8_t *>(text), size, true);
}

bool named(const LeaseRecord &r)
{
	return strcmp(r.hostname, "*") != 0;
}

}  // namespace

bool LeaseIndex::build(const LeaseRecord *records, size_t count)
{
	size_t cap = 16;
	while (cap < 2 * count)
		cap <<= 1;
	if (!by_mac_.allocate(cap) || !by_ip_.allocate(cap))
		return false;
	mask_ = cap - 1;
	// Records in file order: the first record of a key stays its answer.
	for (size_t i = 0; i < count; i++) {
		const LeaseRecord &r = records[i];
		size_t m = mac_hash(r.mac) & mask_;
		while (by_mac_[m].mac && !mac_equal(by_mac_[m].mac, r.mac))
			m = (m + 1) & mask_;
		MacSlot &slot = by_mac_[m];
		slot.mac = r.mac;
		if (!slot.named && named(r))
			slot.named = &r;
		if (!slot.typed && r.device_type != -1)
			slot.typed = &r;
		if (!named(r))
			continue;
		size_t p = text_hash(r.ip, sizeof r.ip) & mask_;
		while (by_ip_[p] && strncmp(by_ip_[p]->ip, r.ip, sizeof r.ip) != 0)
			p = (p + 1) & mask_;
		if (!by_ip_[p])
			by_ip_[p] = &r;
	}
	return true;
}

int LeaseIndex::name_lookup(const uint8_t *mac, ClientEntry *entry, const char *ip_text) const
{
	memset(entry->hostname, 0, sizeof entry->hostname);
	const LeaseRecord *found = nullptr;
	for (size_t m = mac_hash(mac) & mask_; by_mac_[m].mac && !found; m = (m + 1) & mask_)
		if (mac_equal(by_mac_[m].mac, mac))
			found = by_mac_[m].named;
	// A record's text holds at most 19 characters: a longer one matches none.
	if (!found && ip_text && strlen(ip_text) < sizeof found->ip) {
		for (size_t p = text_hash(ip_text, sizeof found->ip) & mask_; by_ip_[p] && !found; p = (p + 1) & mask_)
			if (strcmp(by_ip_[p]->ip, ip_text) == 0)
				found = by_ip_[p];
	}
	if (!found)
		return 0;
	copy_text(entry->hostname, sizeof entry->hostname, found->hostname);
	return 1;
}

bool LeaseIndex::device_type_lookup(const uint8_t *mac, int32_t *device_type) const
{
	for (size_t m = mac_hash(mac) & mask_; by_mac_[m].mac; m = (m + 1) & mask_) {
		if (!mac_equal(by_mac_[m].mac, mac))
			continue;
		if (!by_mac_[m].typed)
			return false;
		*device_type = by_mac_[m].typed->device_type;
		return true;
	}
	return false;
}
