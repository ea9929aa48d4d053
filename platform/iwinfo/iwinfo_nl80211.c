/*
 * nl80211 backend: station dumps (NL80211_CMD_GET_STATION) through libnl-genl.
 *
 * One generic-netlink socket is opened on first use and kept until
 * iwinfo_finish(); like the real library, the backend is not thread-safe.
 * Every attribute the kernel sends is length-checked before it is read.
 */
#include "iwinfo_backend.h"

#include <errno.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

/* Room for this many entries: callers pass IWINFO_BUFSIZE bytes. */
#define ASSOC_MAX ((int)((IWINFO_BUFSIZE) / sizeof(struct iwinfo_assoclist_entry)))

/* Either NULL or a connected socket whose family id is already in nl80211_family. nl80211_open and
   nl80211_close change the two together, so testing the socket alone is enough. */
static struct nl_sock *nl80211_sock;
static int nl80211_family = -1;

/* Returns 0 at once when the socket exists; otherwise allocates, connects and resolves the family
   id. A failure at any step undoes the earlier ones, so the next request starts again from
   nothing. */
static int nl80211_open(void)
{
	if (nl80211_sock)
		return 0;
	nl80211_sock = nl_socket_alloc();
	if (!nl80211_sock)
		return -1;
	if (genl_connect(nl80211_sock) < 0)
		goto fail;
	/* Generic netlink family ids are assigned by the running kernel, so the id has to be looked up
	   by name; a negative result is an error code. */
	nl80211_family = genl_ctrl_resolve(nl80211_sock, "nl80211");
	if (nl80211_family < 0)
		goto fail;
	return 0;
fail:
	nl_socket_free(nl80211_sock);
	nl80211_sock = NULL;
	nl80211_family = -1;
	return -1;
}

/* Reached through the ops table and from nl80211_dump after a failed read. It may be called with
   no socket open, and a later request simply opens a new one. */
static void nl80211_close(void)
{
	if (nl80211_sock)
		nl_socket_free(nl80211_sock);
	nl80211_sock = NULL;
	nl80211_family = -1;
}

/* A name that can only denote one interface: no path tricks, fits IFNAMSIZ. */
static int valid_ifname(const char *ifname)
{
	size_t n;

	if (!ifname)
		return 0;
	/* strnlen reads at most IFNAMSIZ bytes. A result equal to IFNAMSIZ means there is no room for
	   the NUL, so the name is refused before strchr and strcmp, which need a terminated string. */
	n = strnlen(ifname, IFNAMSIZ);
	return n > 0 && n < IFNAMSIZ && !strchr(ifname, '/') &&
	       strcmp(ifname, ".") != 0 && strcmp(ifname, "..") != 0;
}

/* An interface counts as wireless when sysfs shows a phy80211 entry for it, so probing needs no
   netlink socket. The name is checked first because it becomes part of a path. */
static int nl80211_probe(const char *ifname)
{
	/* The longest path is 15 + 15 + 9 = 39 characters plus the NUL, so a valid name is not
	   truncated. */
	char path[64];

	if (!valid_ifname(ifname))
		return 0;
	snprintf(path, sizeof(path), "/sys/class/net/%s/phy80211", ifname);
	return access(path, F_OK) == 0;
}

/*
 * Copies a fixed-size attribute payload (host byte order, as nla_get_u32 and
 * friends read it) into v when the attribute is present and long enough.
 */
static int attr_copy(const struct nlattr *a, void *v, int size)
{
	/* A longer payload is accepted and its first size bytes are taken. On a 0 return v is
	   untouched, which lets callers chain fallbacks and keep their defaults. */
	if (!a || nla_len(a) < size)
		return 0;
	memcpy(v, nla_data(a), size);
	return 1;
}

/* The size comes from the destination, so a field's type must have the width of the kernel's
   attribute: a wider field would stay unset when the payload is shorter than it. */
#define attr_get(a, v) attr_copy((a), (v), (int)sizeof(*(v)))

/* Fills one direction's rate. When the attribute is missing or malformed, r keeps the zeros
   station_cb put there, including a width of 0 rather than 20. */
static void parse_rate(struct nlattr *attr, struct iwinfo_rate_entry *r)
{
	struct nlattr *ri[NL80211_RATE_INFO_MAX + 1];
	unsigned int mhz = 20;
	uint32_t u32v;
	uint16_t u16v;

	if (!attr || nla_parse_nested(ri, NL80211_RATE_INFO_MAX, attr, NULL) < 0)
		return;
	/* both in units of 100 kbit/s */
	if (attr_get(ri[NL80211_RATE_INFO_BITRATE32], &u32v))
		r->rate = u32v * 100;
	else if (attr_get(ri[NL80211_RATE_INFO_BITRATE], &u16v))
		r->rate = (uint32_t)u16v * 100;

	/* the MCS index and its companions, for whichever PHY the rate is */
	if (attr_get(ri[NL80211_RATE_INFO_MCS], &r->mcs)) {
		/* HT has no separate stream count to read, because its MCS index already implies the
		   number of streams; the later PHY types carry NSS as an attribute of its own. */
		r->is_ht = 1;
	} else if (attr_get(ri[NL80211_RATE_INFO_VHT_MCS], &r->mcs)) {
		r->is_vht = 1;
		attr_get(ri[NL80211_RATE_INFO_VHT_NSS], &r->nss);
	} else if (attr_get(ri[NL80211_RATE_INFO_HE_MCS], &r->mcs)) {
		r->is_he = 1;
		attr_get(ri[NL80211_RATE_INFO_HE_NSS], &r->nss);
		attr_get(ri[NL80211_RATE_INFO_HE_GI], &r->he_gi);
		attr_get(ri[NL80211_RATE_INFO_HE_DCM], &r->he_dcm);
	} else if (attr_get(ri[NL80211_RATE_INFO_EHT_MCS], &r->mcs)) {
		r->is_eht = 1;
		attr_get(ri[NL80211_RATE_INFO_EHT_NSS], &r->nss);
		attr_get(ri[NL80211_RATE_INFO_EHT_GI], &r->eht_gi);
	}

	/* The width attributes are flags, so their presence is the whole value. With none of those
	   tested here, mhz keeps its initial 20; 80+80 is reported as 160. */
	if (ri[NL80211_RATE_INFO_40_MHZ_WIDTH]) {
		r->is_40mhz = 1;
		mhz = 40;
	} else if (ri[NL80211_RATE_INFO_80_MHZ_WIDTH]) {
		mhz = 80;
	} else if (ri[NL80211_RATE_INFO_80P80_MHZ_WIDTH] ||
		   ri[NL80211_RATE_INFO_160_MHZ_WIDTH]) {
		mhz = 160;
	} else if (ri[NL80211_RATE_INFO_320_MHZ_WIDTH]) {
		mhz = 320;
	}
	/* The width is split into a low and a high part: 320 is 0x140, giving mhz = 64 and mhz_hi = 1,
	   while 160 gives 160 and 0. Readers must combine both. */
	r->mhz = mhz & 0xff;
	r->mhz_hi = mhz >> 8;
	if (ri[NL80211_RATE_INFO_SHORT_GI])
		r->is_short_gi = 1;
}

/* The array parameter is really a pointer, so sizeof(dst) would not give 16. Longer text is cut to
   15 characters and stays terminated. */
static void copy_text(char dst[16], const char *src)
{
	snprintf(dst, 16, "%s", src);
}

static const char *plink_text(uint8_t state)
{
	/* Indexed by the kernel's state number. The bounds test below covers only the end of the
	   table, so a gap left between entries would return NULL to copy_text. */
	static const char *const names[] = {
		[NL80211_PLINK_LISTEN] = "LISTEN",
		[NL80211_PLINK_OPN_SNT] = "OPN_SNT",
		[NL80211_PLINK_OPN_RCVD] = "OPN_RCVD",
		[NL80211_PLINK_CNF_RCVD] = "CNF_RCVD",
		[NL80211_PLINK_ESTAB] = "ESTAB",
		[NL80211_PLINK_HOLDING] = "HOLDING",
		[NL80211_PLINK_BLOCKED] = "BLOCKED",
	};

	return state < sizeof(names) / sizeof(names[0]) ? names[state] : "UNKNOWN";
}

static const char *power_mode_text(uint32_t mode)
{
	switch (mode) {
	case NL80211_MESH_POWER_ACTIVE:
		return "ACTIVE";
	case NL80211_MESH_POWER_LIGHT_SLEEP:
		return "LIGHT SLEEP";
	case NL80211_MESH_POWER_DEEP_SLEEP:
		return "DEEP SLEEP";
	default:
		return "UNKNOWN";
	}
}

/* mask tells which flags the kernel reports and set holds their values, so a flag counts only when
   it is in both. With mask 6 and set 2, bit 1 gives 1 and bit 2 gives 0. */
static int sta_flag(const struct nl80211_sta_flag_update *f, int bit)
{
	uint32_t m = 1u << bit;

	return (f->mask & m) && (f->set & m);
}

/* Fills e from the nested station attributes. Those that are absent leave zero or empty text
   behind, and if the nest cannot be parsed the station is still listed with just its address and
   noise. */
static void parse_sta_info(struct nlattr *attr, struct iwinfo_assoclist_entry *e)
{
	struct nlattr *si[NL80211_STA_INFO_MAX + 1];
	uint32_t u32v;
	uint8_t v;

	if (nla_parse_nested(si, NL80211_STA_INFO_MAX, attr, NULL) < 0)
		return;
	attr_get(si[NL80211_STA_INFO_SIGNAL], &e->signal);
	attr_get(si[NL80211_STA_INFO_SIGNAL_AVG], &e->signal_avg);
	attr_get(si[NL80211_STA_INFO_INACTIVE_TIME], &e->inactive);
	attr_get(si[NL80211_STA_INFO_CONNECTED_TIME], &e->connected_time);
	attr_get(si[NL80211_STA_INFO_RX_PACKETS], &e->rx_packets);
	attr_get(si[NL80211_STA_INFO_TX_PACKETS], &e->tx_packets);
	attr_get(si[NL80211_STA_INFO_RX_DROP_MISC], &e->rx_drop_misc);
	/* The 64-bit counter is preferred; the 32-bit one wraps at 4 GiB and is used only when the
	   wide one is absent. The same holds for the sent bytes below. */
	if (!attr_get(si[NL80211_STA_INFO_RX_BYTES64], &e->rx_bytes) &&
	    attr_get(si[NL80211_STA_INFO_RX_BYTES], &u32v))
		e->rx_bytes = u32v;
	if (!attr_get(si[NL80211_STA_INFO_TX_BYTES64], &e->tx_bytes) &&
	    attr_get(si[NL80211_STA_INFO_TX_BYTES], &u32v))
		e->tx_bytes = u32v;
	attr_get(si[NL80211_STA_INFO_TX_RETRIES], &e->tx_retries);
	attr_get(si[NL80211_STA_INFO_TX_FAILED], &e->tx_failed);
	attr_get(si[NL80211_STA_INFO_T_OFFSET], &e->t_offset);
	attr_get(si[NL80211_STA_INFO_EXPECTED_THROUGHPUT], &e->thr);
	attr_get(si[NL80211_STA_INFO_LLID], &e->llid);
	attr_get(si[NL80211_STA_INFO_PLID], &e->plid);
	if (attr_get(si[NL80211_STA_INFO_PLINK_STATE], &v))
		copy_text(e->plink_state, plink_text(v));
	if (attr_get(si[NL80211_STA_INFO_LOCAL_PM], &u32v))
		copy_text(e->local_ps, power_mode_text(u32v));
	if (attr_get(si[NL80211_STA_INFO_PEER_PM], &u32v))
		copy_text(e->peer_ps, power_mode_text(u32v));
	if (attr_get(si[NL80211_STA_INFO_NONPEER_PM], &u32v))
		copy_text(e->nonpeer_ps, power_mode_text(u32v));
	parse_rate(si[NL80211_STA_INFO_RX_BITRATE], &e->rx_rate);
	parse_rate(si[NL80211_STA_INFO_TX_BITRATE], &e->tx_rate);

	/* The flags are read in place through a struct pointer, so the payload must be at least as
	   long as the whole struct. */
	if (si[NL80211_STA_INFO_STA_FLAGS] &&
	    nla_len(si[NL80211_STA_INFO_STA_FLAGS]) >= (int)sizeof(struct nl80211_sta_flag_update)) {
		const struct nl80211_sta_flag_update *f = nla_data(si[NL80211_STA_INFO_STA_FLAGS]);

		e->is_authorized = sta_flag(f, NL80211_STA_FLAG_AUTHORIZED);
		e->is_authenticated = sta_flag(f, NL80211_STA_FLAG_AUTHENTICATED);
		e->is_preamble_short = sta_flag(f, NL80211_STA_FLAG_SHORT_PREAMBLE);
		e->is_wme = sta_flag(f, NL80211_STA_FLAG_WME);
		e->is_mfp = sta_flag(f, NL80211_STA_FLAG_MFP);
		e->is_tdls = sta_flag(f, NL80211_STA_FLAG_TDLS_PEER);
	}
}

/* State carried through the dumps of one assoclist call, from the access point's own interface to
   its station interfaces. */
struct station_dump {
	char *buf;      /* caller's area: any alignment, so entries are copied in */
	/* Entries stored so far, and so the index of the next one. It is not reset between interfaces,
	   which makes later dumps append. */
	int count;
	int8_t noise;
};

/* Runs once per station message. Returning NL_SKIP drops just this message and lets the dump go
   on, so one malformed station does not end the list. */
static int station_cb(struct nl_msg *msg, void *arg)
{
	struct station_dump *d = arg;
	struct genlmsghdr *gnlh = nlmsg_data(nlmsg_hdr(msg));
	struct nlattr *tb[NL80211_ATTR_MAX + 1];
	struct iwinfo_assoclist_entry e;

	/* Once the caller's area is full, further stations are passed over but their messages are
	   still consumed, which leaves the socket ready for the next request. */
	if (d->count >= ASSOC_MAX)
		return NL_SKIP;
	if (nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0),
		      genlmsg_attrlen(gnlh, 0), NULL) < 0)
		return NL_SKIP;
	if (!tb[NL80211_ATTR_MAC] || nla_len(tb[NL80211_ATTR_MAC]) < 6 ||
	    !tb[NL80211_ATTR_STA_INFO])
		return NL_SKIP;
	/* Clearing the entry makes absent attributes read as zero and keeps stack bytes out of the
	   caller's buffer. */
	memset(&e, 0, sizeof(e));
	memcpy(e.mac, nla_data(tb[NL80211_ATTR_MAC]), 6);
	e.noise = d->noise;
	parse_sta_info(tb[NL80211_ATTR_STA_INFO], &e);
	memcpy(d->buf + (size_t)d->count * sizeof(e), &e, sizeof(e));
	d->count++;
	return NL_SKIP;
}

/* A survey has one message per channel; the noise is taken from the channel marked as in use, and
   arg stays unchanged if there is none. */
static int survey_cb(struct nl_msg *msg, void *arg)
{
	int8_t *noise = arg;
	struct genlmsghdr *gnlh = nlmsg_data(nlmsg_hdr(msg));
	struct nlattr *tb[NL80211_ATTR_MAX + 1];
	struct nlattr *si[NL80211_SURVEY_INFO_MAX + 1];
	uint8_t v;

	if (nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0),
		      genlmsg_attrlen(gnlh, 0), NULL) < 0 || !tb[NL80211_ATTR_SURVEY_INFO])
		return NL_SKIP;
	if (nla_parse_nested(si, NL80211_SURVEY_INFO_MAX, tb[NL80211_ATTR_SURVEY_INFO], NULL) < 0)
		return NL_SKIP;
	/* The noise is a signed dBm value carried in an unsigned byte: 161 becomes 161 - 256 = -95. */
	if (si[NL80211_SURVEY_INFO_IN_USE] && attr_get(si[NL80211_SURVEY_INFO_NOISE], &v))
		*noise = (int8_t)v;
	return NL_SKIP;
}

/* One dump request on an interface; 0 when the whole answer was read. */
static int nl80211_dump(uint8_t cmd, unsigned int ifindex, nl_recvmsg_msg_cb_t cb, void *arg)
{
	struct nl_msg *msg;
	struct nl_cb *callbacks;
	int ret = -1;

	if (nl80211_open() < 0)
		return -1;
	msg = nlmsg_alloc();
	callbacks = nl_cb_alloc(NL_CB_DEFAULT);
	if (!msg || !callbacks)
		goto out;
	if (!genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, nl80211_family, 0,
			 NLM_F_DUMP, cmd, 0) ||
	    nla_put_u32(msg, NL80211_ATTR_IFINDEX, ifindex) < 0)
		goto out;
	/* The callback runs inside nl_recvmsgs below, so arg may point to the caller's stack. */
	nl_cb_set(callbacks, NL_CB_VALID, NL_CB_CUSTOM, cb, arg);
	if (nl_send_auto(nl80211_sock, msg) < 0)
		goto out;
	ret = nl_recvmsgs(nl80211_sock, callbacks) < 0 ? -1 : 0;
	if (ret < 0) {
		/* a socket left mid-answer would confuse the next request */
		nl80211_close();
	}
out:
	/* Both release functions accept NULL, so a failed allocation can come here too, with ret still
	   -1. */
	nl_cb_put(callbacks);
	nlmsg_free(msg);
	return ret;
}

static int dump_interface(const char *ifname, struct station_dump *d)
{
	unsigned int ifindex = if_nametoindex(ifname);

	if (!ifindex)
		return -1;
	/* The survey goes first because station_cb copies d->noise into each entry. Its result is
	   ignored: without a survey the noise stays 0, and if the failure closed the socket, the
	   station dump opens it again. */
	d->noise = 0;
	nl80211_dump(NL80211_CMD_GET_SURVEY, ifindex, survey_cb, &d->noise);
	return nl80211_dump(NL80211_CMD_GET_STATION, ifindex, station_cb, d);
}

/* ifname.staN: the per-station interfaces of a 4-address (WDS) access point. */
static int is_sta_child(const char *name, const char *ifname)
{
	size_t n = strlen(ifname);
	const char *p;

	/* The second comparison is reached only when name has at least n characters, so name + n is
	   inside the string. For wlan0, wlan0.sta1 matches, while wlan0-1.sta1, wlan0.sta and
	   wlan0.sta1x do not. */
	if (strncmp(name, ifname, n) != 0 || strncmp(name + n, ".sta", 4) != 0)
		return 0;
	p = name + n + 4;
	if (!*p)
		return 0;
	for (; *p; p++)
		if (*p < '0' || *p > '9')
			return 0;
	return 1;
}

typedef int (*station_dump_fn)(const char *ifname, struct station_dump *d);

/*
 * The stations of ifname, then those of each of its ifname.staN interfaces
 * among names (if_nameindex's list); -1 when ifname's own dump fails.
 */
static int assoclist_of(const char *ifname, const struct if_nameindex *names,
			station_dump_fn dump, struct station_dump *d)
{
	const struct if_nameindex *ni;

	if (dump(ifname, d) < 0)
		return -1;
	/* The list ends with an entry whose index is 0, and a NULL list leaves just the stations of
	   ifname. A failing child dump is ignored, since such an interface may vanish at any time. */
	for (ni = names; ni && ni->if_index; ni++)
		if (is_sta_child(ni->if_name, ifname))
			dump(ni->if_name, d);
	return 0;
}

/* buf must hold IWINFO_BUFSIZE bytes, the size ASSOC_MAX is derived from. On success *len is the
   number of bytes used, 0 when no station is connected. */
static int nl80211_assoclist(const char *ifname, char *buf, int *len)
{
	struct station_dump d = { .buf = buf };
	struct if_nameindex *names;
	int ret;

	if (!buf || !len || !nl80211_probe(ifname))
		return -1;
	*len = 0;
	names = if_nameindex();
	ret = assoclist_of(ifname, names, dump_interface, &d);
	if (names)
		if_freenameindex(names);
	if (ret < 0)
		return -1;
	*len = d.count * (int)sizeof(struct iwinfo_assoclist_entry);
	return 0;
}

const struct iwinfo_ops nl80211_ops = {
	.name = "nl80211",
	.probe = nl80211_probe,
	.assoclist = nl80211_assoclist,
	.close = nl80211_close,
};
