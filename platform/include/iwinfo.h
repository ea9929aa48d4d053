/*
 * Host implementation of the libiwinfo subset the daemons use: the backend
 * look-up, the association list and iwinfo_finish. Only the nl80211 backend
 * exists here; a router build uses the real library and its header instead.
 *
 * Like the real header this one has no extern "C" guard: C++ callers wrap the
 * #include in extern "C" { }, which the router build needs as well.
 */
#ifndef __IWINFO_H_
#define __IWINFO_H_

#include <stdint.h>

/*
 * Size of the result area callers pass to ops->assoclist(). The unbracketed
 * product is kept as the real header has it, so that expressions built on the
 * macro mean the same in both builds; use it only as a buffer size.
 */
#define IWINFO_BUFSIZE 24 * 1024

struct iwinfo_rate_entry {
	uint32_t rate;                  /* kbit/s */
	int8_t mcs;
	uint8_t is_40mhz:1;
	uint8_t is_short_gi:1;
	uint8_t is_ht:1;
	uint8_t is_vht:1;
	uint8_t is_he:1;
	uint8_t is_eht:1;
	uint8_t he_gi;
	uint8_t he_dcm;
	uint8_t mhz;
	uint8_t nss;
	uint8_t mhz_hi;
	uint8_t eht_gi;
};

/*
 * One associated station, in the layout of current libiwinfo (176 bytes on
 * x86_64 and 32-bit ARM). Walk a result area in steps of
 * sizeof(struct iwinfo_assoclist_entry): older router libraries use smaller
 * entries, but the station MAC is always the first 6 bytes.
 */
struct iwinfo_assoclist_entry {
	uint8_t mac[6];
	int8_t signal;                  /* dBm */
	int8_t signal_avg;
	int8_t noise;                   /* the interface's, copied into every entry */
	uint32_t inactive;              /* ms */
	uint32_t connected_time;        /* s */
	uint32_t rx_packets;
	uint32_t tx_packets;
	uint64_t rx_drop_misc;
	struct iwinfo_rate_entry rx_rate;
	struct iwinfo_rate_entry tx_rate;
	uint64_t rx_bytes;
	uint64_t tx_bytes;
	uint32_t tx_retries;
	uint32_t tx_failed;
	uint64_t t_offset;
	uint8_t is_authorized:1;
	uint8_t is_authenticated:1;
	uint8_t is_preamble_short:1;
	uint8_t is_wme:1;
	uint8_t is_mfp:1;
	uint8_t is_tdls:1;
	uint32_t thr;                   /* expected throughput, kbit/s */
	uint16_t llid;
	uint16_t plid;
	char plink_state[16];
	char local_ps[16];
	char peer_ps[16];
	char nonpeer_ps[16];
};

struct iwinfo_ops {
	const char *name;
	int (*probe)(const char *ifname);
	/*
	 * Fills buf (IWINFO_BUFSIZE bytes) with the stations of ifname and of its
	 * ifname.staN interfaces, sets *len to count * sizeof(entry) and returns
	 * 0; returns -1 when the list cannot be read.
	 */
	int (*assoclist)(const char *ifname, char *buf, int *len);
	void (*close)(void);
};

/* The backend for a wireless interface, or NULL (no such or not wireless). */
const struct iwinfo_ops *iwinfo_backend(const char *ifname);
/* Closes the backends' sockets; they reopen on the next use. */
void iwinfo_finish(void);

#endif /* __IWINFO_H_ */
