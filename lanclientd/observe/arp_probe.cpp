/*
 * Finds out which LAN clients are present by sending them ARP requests on a packet socket. For a
 * whole list, probe_run starts a sender thread that walks the candidates twice while the calling
 * thread reads replies, marks candidates and adds confirmed clients to the table. It stops
 * listening when the list is settled, the window has passed or a wait fails. For a single client,
 * arp_check sends and listens on a socket its caller supplies.
 */
#include "observe/arp_probe.h"

#include "core/client_table.h"
#include "core/config_snapshot.h"
#include "core/mutex_guard.h"
#include "core/text_copy.h"
#include "core/unique_fd.h"
#include "observe/wait_readable.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/if_ether.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

ProbeList probe_list;
// Guards the answered flags that sender and listener share during a run. The links are walked by
// the sender without it, so candidates must be added before a run and cleared after it.
pthread_mutex_t probe_list_lock = PTHREAD_MUTEX_INITIALIZER;
BridgeAddress bridge_address;

namespace {

long long now_ms()
{
	// The monotonic clock keeps deadlines right when the system time is changed.
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

uint32_t text_address(const char *text)
{
	struct in_addr a;
	return inet_pton(AF_INET, text, &a) == 1 ? a.s_addr : 0;
}

struct sockaddr_ll bridge_link_address()
{
	struct sockaddr_ll to = {};
	to.sll_family = AF_PACKET;
	to.sll_ifindex = static_cast<int>(if_nametoindex(lan_bridge_name));
	return to;
}

int send_request(int sock, const char *ip, const uint8_t *mac)
{
	// Reading the bridge address before each request lets a changed address take effect at once.
	// If the read fails early, the frame uses the values from the last one.
	bridge_address_read();
	uint8_t frame[ARP_FRAME_LEN];
	arp_request_build(frame, bridge_address.mac, text_address(bridge_address.ip), mac, text_address(ip));
	struct sockaddr_ll to = bridge_link_address();
	ssize_t n = sendto(sock, frame, sizeof frame, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
	return n == static_cast<ssize_t>(sizeof frame) ? 0 : -1;
}

// The sender writes on the listener's socket: closing a packet socket waits for
// the kernel's grace period, so a socket per request would let a large LAN
// outlast the window, and even one more socket per run adds that wait.
void *probe_sender(void *arg)
{
	const int sock = *static_cast<const int *>(arg);
	// The second pass repeats the request only to candidates that have not answered by then.
	for (int pass = 0; pass < 2; pass++) {
		for (ProbeCandidate *c = probe_list.head; c; c = c->next) {
			bool answered;
			{
				// The lock covers just the flag, not the send, so the listener can mark replies
				// while a request goes out.
				MutexGuard g(probe_list_lock);
				answered = c->answered != 0;
			}
			if (answered)
				continue;
			if (send_request(sock, c->ip, c->mac) != 0)
				send_request(sock, c->ip, c->mac);
		}
	}
	return nullptr;
}

// Marks the first candidate of this pair; true when one was marked.
bool mark_answered(const char *ip, const uint8_t *mac)
{
	MutexGuard g(probe_list_lock);
	for (ProbeCandidate *c = probe_list.head; c; c = c->next) {
		// Addresses are compared as text, so a candidate must be written in the form ip_to_string
		// gives.
		if (strcmp(c->ip, ip) == 0 && mac_equal(c->mac, mac)) {
			c->answered = 1;
			return true;
		}
	}
	return false;
}

void handle_reply(const uint8_t *frame, size_t len, ClientTable &table, ArpSlotTable &slots)
{
	uint8_t mac[6];
	uint32_t ip;
	if (!arp_reply_parse(frame, len, mac, &ip))
		return;
	auto text = ip_to_string(ip);
	// A reply counts only when its address and MAC together match a candidate; other stations
	// never reach the table.
	if (!text || !mark_answered(text.get(), mac))
		return;
	// A client already in the table is marked as answered but not added twice, and the slot is set
	// only after a successful add.
	if (!client_table_contains(table, ip, mac) && client_table_add(table, ip, mac))
		arp_slot_set(slots, ip, mac);
}

}  // namespace

ProbeCandidate *probe_list_add(const char *ip, const uint8_t *mac)
{
	ProbeCandidate *c = new (std::nothrow) ProbeCandidate{};
	if (!c)
		return nullptr;
	copy_text(c->ip, sizeof c->ip, ip);
	memcpy(c->mac, mac, 6);
	// The first candidate stays at the head and later ones go right behind it, which avoids a walk
	// to the end: adding A, B, C gives A, C, B.
	if (!probe_list.head) {
		probe_list.head = c;
	} else {
		c->next = probe_list.head->next;
		probe_list.head->next = c;
	}
	return c;
}

void probe_list_clear()
{
	ProbeCandidate *c = probe_list.head;
	while (c) {
		ProbeCandidate *next = c->next;
		delete c;
		c = next;
	}
	probe_list.head = nullptr;
}

bool probe_list_settled()
{
	MutexGuard g(probe_list_lock);
	for (ProbeCandidate *c = probe_list.head; c; c = c->next) {
		if (c->answered)
			continue;
		// One device can be listed with several addresses. If it answered for one of them, its
		// other entries no longer hold up the run.
		bool sibling = false;
		for (ProbeCandidate *o = probe_list.head; o && !sibling; o = o->next)
			sibling = o->answered && mac_equal(o->mac, c->mac);
		if (!sibling)
			return false;
	}
	return true;
}

void bridge_address_read()
{
	UniqueFd sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
	if (sock.fd < 0)
		return;
	// Room for 64 addressed interfaces: a router often has more than 16.
	struct ifreq reqs[64];
	struct ifconf conf = {};
	conf.ifc_len = sizeof reqs;
	conf.ifc_req = reqs;
	if (ioctl(sock.fd, SIOCGIFCONF, &conf) < 0)
		return;
	// The kernel sets ifc_len to the bytes it filled in, which gives the number of entries.
	int n = conf.ifc_len / static_cast<int>(sizeof(struct ifreq));
	struct ifreq *found = nullptr;
	// Searching from the end picks the last entry when the bridge is listed more than once.
	for (int i = n - 1; i >= 0 && !found; i--)
		if (strncmp(reqs[i].ifr_name, lan_bridge_name, IFNAMSIZ) == 0)
			found = &reqs[i];
	if (!found)
		return;
	memset(bridge_address.ifname, 0, sizeof bridge_address.ifname);
	copy_text(bridge_address.ifname, sizeof bridge_address.ifname, lan_bridge_name);
	struct ifreq ifr = {};
	copy_text(ifr.ifr_name, sizeof ifr.ifr_name, lan_bridge_name);
	if (ioctl(sock.fd, SIOCGIFFLAGS, &ifr) < 0)
		return;
	if (ioctl(sock.fd, SIOCGIFADDR, &ifr) < 0)
		return;
	// The address must be copied out now: the next ioctl puts the hardware address into the same
	// union in ifr.
	memset(bridge_address.ip, 0, sizeof bridge_address.ip);
	inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_addr)->sin_addr,
		  bridge_address.ip, sizeof bridge_address.ip);
	if (ioctl(sock.fd, SIOCGIFHWADDR, &ifr) < 0)
		return;
	memcpy(bridge_address.mac, ifr.ifr_hwaddr.sa_data, 6);
}

namespace {

// The frame as it goes on the wire: Ethernet header, then the ARP packet.
struct ArpFrame {
	struct ether_header eth;
	struct ether_arp arp;
} __attribute__((packed));
// 14 header bytes and 28 ARP bytes make 42; the check keeps the copies to and from a caller's
// frame within its length.
static_assert(sizeof(ArpFrame) == ARP_FRAME_LEN);

}  // namespace

void arp_request_build(uint8_t frame[ARP_FRAME_LEN], const uint8_t *src_mac, uint32_t src_ip,
		       const uint8_t *dst_mac, uint32_t dst_ip)
{
	ArpFrame f = {};
	// The request goes to the client's own MAC, not to broadcast. The target hardware address
	// inside the ARP part stays zero, since that is what a request asks for.
	memcpy(f.eth.ether_dhost, dst_mac, ETH_ALEN);
	memcpy(f.eth.ether_shost, src_mac, ETH_ALEN);
	f.eth.ether_type = htons(ETHERTYPE_ARP);
	f.arp.arp_hrd = htons(ARPHRD_ETHER);
	f.arp.arp_pro = htons(ETHERTYPE_IP);
	f.arp.arp_hln = ETH_ALEN;
	f.arp.arp_pln = 4;
	f.arp.arp_op = htons(ARPOP_REQUEST);
	memcpy(f.arp.arp_sha, src_mac, ETH_ALEN);
	// Both addresses are already in network order, so they are copied without conversion.
	memcpy(f.arp.arp_spa, &src_ip, 4);
	memcpy(f.arp.arp_tpa, &dst_ip, 4);
	memcpy(frame, &f, sizeof f);
}

bool arp_reply_parse(const uint8_t *frame, size_t len, uint8_t sender_mac[6], uint32_t *sender_ip)
{
	// Longer frames are fine: Ethernet pads short ones, and the bytes after the ARP part are
	// ignored.
	if (len < ARP_FRAME_LEN)
		return false;
	ArpFrame f;
	memcpy(&f, frame, sizeof f);
	if (f.arp.arp_op != htons(ARPOP_REPLY))
		return false;
	memcpy(sender_mac, f.arp.arp_sha, ETH_ALEN);
	memcpy(sender_ip, f.arp.arp_spa, 4);
	return true;
}

int arp_socket_open()
{
	// The protocol limits the socket to ARP frames. The result is -1 on failure, and the caller
	// owns the descriptor.
	return socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ARP));
}

int arp_check(int sock, const char *ip, const uint8_t *mac)
{
	static const int attempt_ms[2] = {100, 50};
	uint8_t frame[ARP_RECEIVE_LEN];
	for (int wait : attempt_ms) {
		if (send_request(sock, ip, mac) != 0)
			continue;
		// Other ARP traffic (requests of other stations, late replies to earlier
		// checks) may arrive first: read until the matching reply or the time-out.
		long long deadline = now_ms() + wait;
		// The time left is worked out again after each unrelated frame, so busy traffic cannot
		// stretch the wait: 30 ms into the first attempt, 70 of its 100 ms remain.
		for (long long left = wait; left > 0; left = deadline - now_ms()) {
			if (wait_readable(sock, static_cast<int>(left)) != 0)
				break;
			// The non-blocking flag keeps recv from hanging past the deadline if the frame is gone
			// after the wait.
			ssize_t n = recv(sock, frame, sizeof frame, MSG_DONTWAIT);
			if (n <= 0)
				break;
			uint8_t from_mac[6];
			uint32_t from_ip;
			if (!arp_reply_parse(frame, static_cast<size_t>(n), from_mac, &from_ip))
				continue;
			auto text = ip_to_string(from_ip);
			if (text && strcmp(text.get(), ip) == 0)
				return 1;
		}
	}
	return 0;
}

void probe_run(ClientTable &table, ArpSlotTable &slots)
{
	if (!probe_list.head)
		return;
	UniqueFd sock{arp_socket_open()};
	if (sock.fd < 0)
		return;
	// Replies of a whole LAN arrive within milliseconds while the sender is still
	// busy: room for them, so that none is dropped before the listener reads it.
	int room = PROBE_RECEIVE_BUFFER;
	// The forced option may exceed the system's limit but needs a privilege; without it the plain
	// option sets what the limit allows.
	if (setsockopt(sock.fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
		setsockopt(sock.fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
	pthread_t sender;
	// The thread gets a pointer to the local descriptor, which stays valid because the thread is
	// joined before this function returns.
	bool sender_started = pthread_create(&sender, nullptr, probe_sender, &sock.fd) == 0;
	long long start = now_ms();
	uint8_t frame[ARP_RECEIVE_LEN];
	while (!probe_list_settled() && now_ms() - start < PROBE_WINDOW_MS) {
		if (wait_readable(sock.fd, PROBE_SLICE_MS) != 0)
			break;
		ssize_t n = recv(sock.fd, frame, sizeof frame, MSG_DONTWAIT);
		if (n > 0)
			handle_reply(frame, static_cast<size_t>(n), table, slots);
	}
	// The join also ensures that the sender has left the list before the caller can clear it.
	if (sender_started)
		pthread_join(sender, nullptr);
}
