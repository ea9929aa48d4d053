// Verifying clients by asking them: unicast ARP requests from the LAN bridge to a
// given MAC for a given address, either for a whole candidate list within one
// window (probe_run) or for one remembered pair (arp_check).
#pragma once

#include "core/client_table.h"
#include "observe/net_system.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

inline constexpr size_t ARP_FRAME_LEN = 42;
inline constexpr size_t ARP_RECEIVE_LEN = 1514;
inline constexpr int PROBE_WINDOW_MS = 4000;
inline constexpr int PROBE_SLICE_MS = 50;
inline constexpr int PROBE_RECEIVE_BUFFER = 1 << 20;
// Replies are read after every this many requests, well before they fill the buffer.
inline constexpr unsigned PROBE_READ_EVERY = 16;

struct ProbeCandidate {
	char ip[16];
	uint8_t mac[6];
	unsigned answered;  // written by the probe run; others read it under probe_list_lock
	ProbeCandidate *next;
	// Kept by the probe run's listener alone, for one run.
	uint32_t addr;          // ip parsed, network order
	bool addr_valid;        // ip is a plain dotted quad (the form of a reply's text)
	ProbeCandidate *group;  // the first candidate of the list with this MAC
	bool group_answered;    // on the group's first: one of its candidates answered
	bool listed;            // this pair was added to the table by a reply
};

struct ProbeList {
	ProbeCandidate *head;
};

extern ProbeList probe_list;
extern pthread_mutex_t probe_list_lock;

// The first candidate becomes the head; later ones go directly behind it.
ProbeCandidate *probe_list_add(const char *ip, const uint8_t *mac);
void probe_list_clear();
// Every candidate answered, or shares its MAC with one that did.
bool probe_list_settled();

struct BridgeAddress {
	char ifname[20];
	char ip[16];
	uint8_t mac[6];
};
extern BridgeAddress bridge_address;

// Refreshes bridge_address from the interface named lan_bridge_name.
void bridge_address_read(const NetSystem &sys = net_system_live);

// The 42-byte request asking dst_mac who has dst_ip (addresses in network order).
void arp_request_build(uint8_t frame[ARP_FRAME_LEN], const uint8_t *src_mac, uint32_t src_ip,
		       const uint8_t *dst_mac, uint32_t dst_ip);
// An ARP reply: its sender MAC and address. False for anything else.
bool arp_reply_parse(const uint8_t *frame, size_t len, uint8_t sender_mac[6], uint32_t *sender_ip);

// A raw packet socket for ARP frames, or -1.
int arp_socket_open();

// The process's ARP socket for one use (a probe run, the checks of one cycle):
// opened at the first use and kept open, since closing a packet socket waits
// for a kernel grace period that would be most of a cycle. While in use it
// receives ARP replies only; between uses a filter drops every frame, so
// nothing queues up in the meantime. Used under refresh_cycle_lock only.
class ArpSocketUse {
public:
	ArpSocketUse();
	~ArpSocketUse();
	ArpSocketUse(const ArpSocketUse &) = delete;
	ArpSocketUse &operator=(const ArpSocketUse &) = delete;
	int fd() const { return fd_; }  // -1 when no socket could be had

private:
	int fd_;
};
// 1 when the station answered one of two attempts (100 ms, then 50 ms), else 0.
int arp_check(int sock, const char *ip, const uint8_t *mac);
// Probes every candidate of probe_list; answering ones join the table and their
// slots are set. The refresh cycle passes the table it builds and its working
// copy of the slots, so no lock is held during the window.
void probe_run(ClientTable &table, ArpSlotTable &slots);
