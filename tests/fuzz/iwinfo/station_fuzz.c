/*
 * Any attributes as one message of the kernel's station dump, and as one of its
 * survey dump: the readers take only attributes long enough for what they read,
 * add at most one station per message, and leave every text terminated.
 *
 * The input is also read as interface names, split at NUL bytes: the first is
 * the interface asked for, the others the system's interfaces. The association
 * list must take the stations of that interface and of exactly its
 * <name>.sta<digits> interfaces, in order, each dump giving the message above
 * a few times over, and never more stations than the buffer holds.
 */
#include "../../../platform/iwinfo/iwinfo_nl80211.c"

#include <stdbool.h>
#include <stdlib.h>

#define MAX_NAMES 4096	/* no fewer than an input has bytes */

static struct nl_msg *dump_msg;
static const char *dumped[MAX_NAMES + 1];
static int n_dumped;
static int station_calls;

/* Each interface's "dump": the message, 1 to 64 times, the name's first byte says how often. */
static int fake_dump(const char *ifname, struct station_dump *d)
{
	int times = 1 + (unsigned char)ifname[0] % 64;

	if (n_dumped <= MAX_NAMES)
		dumped[n_dumped++] = ifname;
	for (int i = 0; i < times; i++)
		station_cb(dump_msg, d);
	station_calls += times;
	return 0;
}

/* name is ifname, ".sta", and at least one decimal digit: nothing else. */
static bool child_of(const char *name, const char *ifname)
{
	size_t n = strlen(ifname);

	if (strlen(name) <= n + 4 || memcmp(name, ifname, n) || memcmp(name + n, ".sta", 4))
		return false;
	for (name += n + 4; *name; name++)
		if (*name < '0' || *name > '9')
			return false;
	return true;
}

static void check_assoclist(const uint8_t *data, size_t size, struct nl_msg *msg, bool one_station)
{
	static char area[IWINFO_BUFSIZE];
	static struct if_nameindex names[MAX_NAMES + 1];
	struct station_dump d = { .buf = area };
	char *text = malloc(size + 1), *ifname, *p;
	int n = 0, expect = 1;

	if (!text)
		abort();
	memcpy(text, data, size);
	text[size] = '\0';
	ifname = text;
	for (p = text + strlen(text) + 1; p <= text + size && n < MAX_NAMES; p += strlen(p) + 1) {
		names[n].if_index = (unsigned int)n + 1;
		names[n].if_name = p;
		n++;
	}
	names[n].if_index = 0;
	names[n].if_name = NULL;

	dump_msg = msg;
	n_dumped = 0;
	station_calls = 0;
	if (assoclist_of(ifname, names, fake_dump, &d) != 0)
		abort();
	if (n_dumped < 1 || dumped[0] != ifname)
		abort();
	for (int i = 0; i < n; i++) {
		if (!child_of(names[i].if_name, ifname))
			continue;
		if (expect >= n_dumped || dumped[expect] != names[i].if_name)
			abort();
		expect++;
	}
	if (expect != n_dumped)
		abort();
	if (d.count != (one_station ? (station_calls < ASSOC_MAX ? station_calls : ASSOC_MAX) : 0))
		abort();
	free(text);
}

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
	check_assoclist(data, size, msg, d.count == 1);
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
