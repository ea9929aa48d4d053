/*
 * Any attributes as one message of the kernel's station dump, and as one of its
 * survey dump: the readers take only attributes long enough for what they read,
 * add at most one station per message, and leave every text terminated.
 */
#include "../../../platform/iwinfo/iwinfo_nl80211.c"

#include <stdlib.h>

static void check_text(const char *text)
{
	if (strnlen(text, 16) == 16)
		abort();
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static char area[IWINFO_BUFSIZE];
	struct station_dump d = { .buf = area, .noise = -95 };
	struct iwinfo_assoclist_entry e;
	struct nlmsghdr *hdr;
	struct nl_msg *msg;
	size_t len = NLMSG_HDRLEN + GENL_HDRLEN + size;
	int8_t noise = 0;

	if (len > 65535)
		return 0;
	hdr = calloc(1, NLMSG_ALIGN(len));
	if (!hdr)
		abort();
	hdr->nlmsg_len = (uint32_t)len;
	hdr->nlmsg_type = 0x1c;
	memcpy((char *)hdr + NLMSG_HDRLEN + GENL_HDRLEN, data, size);
	msg = nlmsg_convert(hdr);
	free(hdr);
	if (!msg)
		return 0;

	station_cb(msg, &d);
	if (d.count > 1)
		abort();
	if (d.count == 1) {
		memcpy(&e, area, sizeof(e));
		if (e.noise != -95)
			abort();
		check_text(e.plink_state);
		check_text(e.local_ps);
		check_text(e.peer_ps);
		check_text(e.nonpeer_ps);
	}
	survey_cb(msg, &noise);
	nlmsg_free(msg);
	return 0;
}
