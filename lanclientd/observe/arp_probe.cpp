#include "observe/arp_probe.h"

#include "core/client_table.h"
#include "core/config_snapshot.h"
#include "core/mutex_guard.h"
#include "core/text_copy.h"
#include "core/heap_buffer.h"
#include "core/unique_fd.h"
#include "observe/wait_readable.h"

#include <arpa/inet.h>
#include <linux/filter.h>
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

// What the requests of one probe run need: the socket, and the bridge's address
// and interface index, read once before the run (a run lasts milliseconds; one
// read per request was most of the sending's work).
struct ProbeSender {
	int sock;
	struct sockaddr_ll to;
	uint8_t src_mac[6];
	uint32_t src_ip;
};

int sender_request(const ProbeSender &s, const ProbeCandidate *c)
{
	uint8_t frame[ARP_FRAME_LEN];
	arp_request_build(frame, s.src_mac, s.src_ip, c->mac, c->addr);
	ssize_t n = sendto(s.sock, frame, sizeof frame, 0, reinterpret_cast<const struct sockaddr *>(&s.to),
			   sizeof s.to);
	return n == static_cast<ssize_t>(sizeof frame) ? 0 : -1;
}

// Every bit of the key reaches the low bits a table index takes: the
// addresses of a LAN differ only in their last octets.
uint32_t mix(uint32_t h)
{
	h ^= h >> 16;
	h *= 0x7feb352du;
	h ^= h >> 15;
	h *= 0x846ca68bu;
	return h ^ (h >> 16);
}

uint32_t address_hash(uint32_t addr)
{
	return mix(addr);
}

uint32_t mac_hash(const uint8_t *mac)
{
	uint32_t h = 2166136261u;
	for (int i = 0; i < 6; i++)
		h = (h ^ mac[i]) * 16777619u;
	return mix(h);
}

// The look-ups of one probe run, built before the first request: the candidate a
// reply marks (the first of the list with the reply's address and MAC) and
// whether the run is settled, each in constant time, so that a large LAN costs
// no more per reply than a small one. Linear probing keeps candidates with the
// same address in list order.
class ProbeIndex {
public:
	bool build(ProbeCandidate *head);
	ProbeCandidate *find(uint32_t addr, const uint8_t *mac) const;
	// Every candidate answered or shares its MAC with one that did.
	bool settled() const { return groups_answered_ == groups_; }
	void note_answer(ProbeCandidate *c)
	{
		if (!c->group->group_answered) {
			c->group->group_answered = true;
			groups_answered_++;
		}
	}

private:
	HeapArray<ProbeCandidate *> by_addr_;
	size_t mask_ = 0;
	size_t groups_ = 0;
	size_t groups_answered_ = 0;
};

bool ProbeIndex::build(ProbeCandidate *head)
{
	size_t n = 0;
	for (ProbeCandidate *c = head; c; c = c->next)
		n++;
	size_t cap = 16;
	while (cap < 2 * n)
		cap <<= 1;
	HeapArray<ProbeCandidate *> by_mac;
	if (!by_addr_.allocate(cap) || !by_mac.allocate(cap))
		return false;
	mask_ = cap - 1;
	for (ProbeCandidate *c = head; c; c = c->next) {
		size_t i = address_hash(c->addr) & mask_;
		while (by_addr_[i])
			i = (i + 1) & mask_;
		by_addr_[i] = c;
		size_t j = mac_hash(c->mac) & mask_;
		while (by_mac[j] && !mac_equal(by_mac[j]->mac, c->mac))
			j = (j + 1) & mask_;
		if (!by_mac[j]) {
			by_mac[j] = c;
			groups_++;
		}
		c->group = by_mac[j];
		c->group_answered = false;
		c->listed = false;
	}
	for (ProbeCandidate *c = head; c; c = c->next)
		if (c->answered)
			note_answer(c);
	return true;
}

ProbeCandidate *ProbeIndex::find(uint32_t addr, const uint8_t *mac) const
{
	for (size_t i = address_hash(addr) & mask_; by_addr_[i]; i = (i + 1) & mask_) {
		ProbeCandidate *c = by_addr_[i];
		if (c->addr_valid && c->addr == addr && mac_equal(c->mac, mac))
			return c;
	}
	return nullptr;
}

// The same look-up by walking the list, for a run whose index found no memory.
ProbeCandidate *probe_list_find(uint32_t addr, const uint8_t *mac)
{
	for (ProbeCandidate *c = probe_list.head; c; c = c->next)
		if (c->addr_valid && c->addr == addr && mac_equal(c->mac, mac))
			return c;
	return nullptr;
}

// A reply marks the first candidate of its pair; the pair joins the table once.
// Candidates come from the neighbour dump, where a pair the table already holds
// cannot also be a candidate, so the candidate's own mark tells whether a reply
// before this one added it.
void handle_reply(const uint8_t *frame, size_t len, ProbeIndex *index, ClientTable &table, ArpSlotTable &slots)
{
	uint8_t mac[6];
	uint32_t ip;
	if (!arp_reply_parse(frame, len, mac, &ip))
		return;
	ProbeCandidate *c = index ? index->find(ip, mac) : probe_list_find(ip, mac);
	if (!c)
		return;
	c->answered = 1;
	if (index)
		index->note_answer(c);
	if (!c->listed && client_table_add(table, ip, mac)) {
		arp_slot_set(slots, ip, mac);
		c->listed = true;
	}
}

// Every frame but ARP replies is dropped in the kernel while the socket is in
// use, and every frame between uses.
struct sock_filter arp_replies_only[] = {
	BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 20),  // the ARP operation
	BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARPOP_REPLY, 0, 1),
	BPF_STMT(BPF_RET | BPF_K, 0xffff),
	BPF_STMT(BPF_RET | BPF_K, 0),
};
struct sock_filter no_frames[] = {
	BPF_STMT(BPF_RET | BPF_K, 0),
};

bool filter_attach(int fd, struct sock_filter *code, size_t len)
{
	struct sock_fprog prog = {static_cast<unsigned short>(len), code};
	return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

void socket_drain(int fd)
{
	uint8_t frame[ARP_RECEIVE_LEN];
	while (recv(fd, frame, sizeof frame, MSG_DONTWAIT) > 0) {
	}
}

// The kept socket; only the refresh cycle uses it, one use at a time.
int kept_arp_socket = -1;

void kept_arp_socket_close()
{
	close(kept_arp_socket);
	kept_arp_socket = -1;
}

}  // namespace

ProbeCandidate *probe_list_add(const char *ip, const uint8_t *mac)
{
	ProbeCandidate *c = new (std::nothrow) ProbeCandidate{};
	if (!c)
		return nullptr;
	copy_text(c->ip, sizeof c->ip, ip);
	memcpy(c->mac, mac, 6);
	// inet_pton takes only the plain dotted quad, the form of a reply's text.
	struct in_addr a;
	c->addr_valid = inet_pton(AF_INET, ip, &a) == 1;
	c->addr = c->addr_valid ? a.s_addr : 0;
	c->group = c;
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

void bridge_address_read(const NetSystem &sys)
{
	UniqueFd sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
	if (sock.fd < 0)
		return;
	// Room for 64 addressed interfaces: a router often has more than 16.
	struct ifreq reqs[64];
	struct ifconf conf = {};
	conf.ifc_len = sizeof reqs;
	conf.ifc_req = reqs;
	if (sys.request(sock.fd, SIOCGIFCONF, &conf) < 0)
		return;
	int n = conf.ifc_len / static_cast<int>(sizeof(struct ifreq));
	struct ifreq *found = nullptr;
	for (int i = n - 1; i >= 0 && !found; i--)
		if (strncmp(reqs[i].ifr_name, lan_bridge_name, IFNAMSIZ) == 0)
			found = &reqs[i];
	if (!found)
		return;
	memset(bridge_address.ifname, 0, sizeof bridge_address.ifname);
	copy_text(bridge_address.ifname, sizeof bridge_address.ifname, lan_bridge_name);
	struct ifreq ifr = {};
	copy_text(ifr.ifr_name, sizeof ifr.ifr_name, lan_bridge_name);
	if (sys.request(sock.fd, SIOCGIFFLAGS, &ifr) < 0)
		return;
	if (sys.request(sock.fd, SIOCGIFADDR, &ifr) < 0)
		return;
	memset(bridge_address.ip, 0, sizeof bridge_address.ip);
	inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_addr)->sin_addr,
		  bridge_address.ip, sizeof bridge_address.ip);
	if (sys.request(sock.fd, SIOCGIFHWADDR, &ifr) < 0)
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

ArpSocketUse::ArpSocketUse() : fd_(-1)
{
	if (kept_arp_socket < 0) {
		kept_arp_socket = arp_socket_open();
		if (kept_arp_socket < 0)
			return;
		// Replies of a whole LAN arrive within milliseconds while requests are
		// still going out: room for them, so that none is dropped before it is read.
		int room = PROBE_RECEIVE_BUFFER;
		if (setsockopt(kept_arp_socket, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
			setsockopt(kept_arp_socket, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
	}
	if (!filter_attach(kept_arp_socket, arp_replies_only, sizeof arp_replies_only / sizeof arp_replies_only[0]) &&
	    setsockopt(kept_arp_socket, SOL_SOCKET, SO_DETACH_FILTER, nullptr, 0) != 0) {
		// Still filtered to nothing: a fresh socket receives everything, and the
		// readers sort the frames themselves.
		kept_arp_socket_close();
		kept_arp_socket = arp_socket_open();
	}
	fd_ = kept_arp_socket;
}

ArpSocketUse::~ArpSocketUse()
{
	if (fd_ < 0)
		return;
	// A socket that cannot be silenced would gather every ARP frame of the
	// system until the next use: closed instead, whatever that costs.
	if (!filter_attach(fd_, no_frames, 1)) {
		kept_arp_socket_close();
		return;
	}
	socket_drain(fd_);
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

namespace {

// Everything already queued on the socket, without waiting; false once the run
// is settled.
bool read_queued(int sock, ProbeIndex *index, ClientTable &table, ArpSlotTable &slots)
{
	uint8_t frame[ARP_RECEIVE_LEN];
	ssize_t n;
	while ((n = recv(sock, frame, sizeof frame, MSG_DONTWAIT)) > 0) {
		handle_reply(frame, static_cast<size_t>(n), index, table, slots);
		if (index ? index->settled() : probe_list_settled())
			return false;
	}
	return true;
}

}  // namespace

// One thread sends and listens: a reply is read between requests, a few
// requests at a time, so a candidate that answered during the first pass is
// not asked again in the second, and no thread wakes per reply.
void probe_run(ClientTable &table, ArpSlotTable &slots)
{
	if (!probe_list.head)
		return;
	ArpSocketUse sock;
	if (sock.fd() < 0)
		return;
	ProbeIndex index;
	ProbeIndex *fast = index.build(probe_list.head) ? &index : nullptr;
	auto settled = [&] { return fast ? fast->settled() : probe_list_settled(); };
	ProbeSender sender = {};
	sender.sock = sock.fd();
	bridge_address_read();
	sender.to = bridge_link_address();
	memcpy(sender.src_mac, bridge_address.mac, 6);
	sender.src_ip = text_address(bridge_address.ip);
	long long start = now_ms();
	bool open = !settled();
	for (int pass = 0; pass < 2 && open; pass++) {
		unsigned sent = 0;
		for (ProbeCandidate *c = probe_list.head; c && open; c = c->next) {
			if (c->answered)
				continue;
			if (sender_request(sender, c) != 0)
				sender_request(sender, c);
			if (++sent % PROBE_READ_EVERY == 0)
				open = read_queued(sock.fd(), fast, table, slots);
		}
		if (open)
			open = read_queued(sock.fd(), fast, table, slots);
	}
	// The run ends with the last awaited reply: every frame already queued is
	// read before waiting again, and no wait reaches past the window.
	for (long long left; open && (left = PROBE_WINDOW_MS - (now_ms() - start)) > 0;) {
		if (wait_readable(sock.fd(), static_cast<int>(left < PROBE_SLICE_MS ? left : PROBE_SLICE_MS)) != 0)
			break;
		open = read_queued(sock.fd(), fast, table, slots);
	}
}
