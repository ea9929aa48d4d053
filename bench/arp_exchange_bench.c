/*
 * The floor of an ARP check of a whole LAN: one unicast request per station on a
 * raw packet socket, as fast as the socket takes them, then the replies until
 * every station has answered (or 3 s passed). Prints one JSON line.
 * Usage: arp_exchange_bench <interface> <file of "address mac" lines>
 */
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/if_ether.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Also the size of the three static arrays in main, so reading stops once this many stations have
   been accepted, whatever the file still holds. */
#define MAX_HOSTS 4096

static double now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

int main(int argc, char **argv)
{
	static struct in_addr hosts[MAX_HOSTS];
	static unsigned char macs[MAX_HOSTS][6];
	static unsigned char answered[MAX_HOSTS];
	struct ifreq ifr = {0};
	unsigned char mac[6];
	struct in_addr self;
	int n = 0, got = 0, sock, room = 1 << 20;
	char line[64];
	FILE *f;

	if (argc != 3) {
		fprintf(stderr, "usage: %s <interface> <hosts file>\n", argv[0]);
		return 2;
	}
	f = fopen(argv[2], "r");
	if (!f) {
		perror(argv[2]);
		return 1;
	}
	/* n advances only for an accepted line. A rejected one may already have filled hosts[n], but
	   the next line simply writes over that slot, so entries 0 to n-1 stay complete. */
	while (n < MAX_HOSTS && fgets(line, sizeof line, f)) {
		char ip[32];
		unsigned m[6];

		/* The width 31 leaves room in ip for the terminating zero. An address and six hex bytes
		   make exactly 7 conversions; a blank or half-written line gives fewer and is skipped. */
		if (sscanf(line, "%31s %x:%x:%x:%x:%x:%x", ip, &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 7
		    || !inet_aton(ip, &hosts[n]))
			continue;
		for (int i = 0; i < 6; i++)
			macs[n][i] = (unsigned char)m[i];
		n++;
	}
	fclose(f);

	sock = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ARP));
	if (sock < 0) {
		perror("socket");
		return 1;
	}
	snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", argv[1]);
	if (ioctl(sock, SIOCGIFHWADDR, &ifr) < 0) {
		perror("SIOCGIFHWADDR");
		return 1;
	}
	/* Copied out before the next ioctl, because ifr_hwaddr and ifr_addr share one union in struct
	   ifreq and SIOCGIFADDR overwrites it. The interface name lies outside that union, so ifr can
	   be used again as it is. */
	memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
	ifr.ifr_addr.sa_family = AF_INET;
	if (ioctl(sock, SIOCGIFADDR, &ifr) < 0) {
		perror("SIOCGIFADDR");
		return 1;
	}
	self = ((struct sockaddr_in *)&ifr.ifr_addr)->sin_addr;
	/* Nothing is read until the last request has gone out, so early replies pile up in the socket
	   buffer. The forced size may pass the system limit but needs CAP_NET_ADMIN; without it the
	   ordinary option is used, which the kernel caps. */
	if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
		setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);

	struct sockaddr_ll to = {0};
	to.sll_family = AF_PACKET;
	to.sll_ifindex = (int)if_nametoindex(argv[1]);
	to.sll_halen = 6;

	double start = now_ms();
	for (int i = 0; i < n; i++) {
		/* Packed so the ARP part follows the 14-byte Ethernet header directly: 14 + 28 = 42 bytes
		   on the wire. Zeroing leaves the target hardware address empty, as is usual in a request. */
		struct {
			struct ether_header eth;
			struct ether_arp arp;
		} __attribute__((packed)) req = {0};

		memcpy(req.eth.ether_dhost, macs[i], 6);
		memcpy(to.sll_addr, macs[i], 6);
		memcpy(req.eth.ether_shost, mac, 6);
		req.eth.ether_type = htons(ETHERTYPE_ARP);
		req.arp.arp_hrd = htons(ARPHRD_ETHER);
		req.arp.arp_pro = htons(ETHERTYPE_IP);
		req.arp.arp_hln = 6;
		req.arp.arp_pln = 4;
		req.arp.arp_op = htons(ARPOP_REQUEST);
		memcpy(req.arp.arp_sha, mac, 6);
		memcpy(req.arp.arp_spa, &self, 4);
		memcpy(req.arp.arp_tpa, &hosts[i], 4);
		if (sendto(sock, &req, sizeof req, 0, (struct sockaddr *)&to, sizeof to) < 0) {
			perror("sendto");
			return 1;
		}
	}
	while (got < n && now_ms() - start < 3000) {
		struct pollfd p = {sock, POLLIN, 0};
		unsigned char frame[1514];
		struct ether_arp *arp = (struct ether_arp *)(frame + sizeof(struct ether_header));

		/* The short timeout brings control back to the loop condition, so the 3 s limit holds even
		   when no more replies arrive. */
		if (poll(&p, 1, 50) <= 0)
			continue;
		ssize_t len = recv(sock, frame, sizeof frame, 0);
		/* The length is tested first, so arp_op is read only from a frame of at least 42 bytes.
		   Requests seen on the socket are dropped here too. */
		if (len < (ssize_t)(sizeof(struct ether_header) + sizeof(struct ether_arp))
		    || arp->arp_op != htons(ARPOP_REPLY))
			continue;
		/* The sender address picks the station. An entry already marked is passed over, so a
		   repeated reply from one station does not raise got twice and end the wait early. */
		for (int i = 0; i < n; i++) {
			if (!answered[i] && memcmp(arp->arp_spa, &hosts[i], 4) == 0) {
				answered[i] = 1;
				got++;
				break;
			}
		}
	}
	printf("{\"sent\": %d, \"answered\": %d, \"wall_ms\": %.3f}\n", n, got, now_ms() - start);
	close(sock);
	/* The exit status tells a script whether the whole list answered; an empty list counts as
	   success. */
	return got == n ? 0 : 1;
}
