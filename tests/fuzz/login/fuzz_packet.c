// Fuzz target: a packet from its network header on, as the login modules'
// hooks see it, through every reader: logindns' query reader (IPv4 and
// IPv6, with and without ignore_me), loginredirect's DNS and HTTP readers
// and conflicttip's segment reader, then what each hands on (the query
// recognised and answered, the request line, the tip path, the close of
// the stored connection). The first byte says how much of the packet the
// hook has in its linear part: each reader gets that much first and all of
// it only when it asks, and a reader that decides on the part must decide
// as it does on the whole. Answers are read back by the harness's decoder.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dns_check.h"
#include "login_dns.h"
#include "login_redirect.h"
#include "login_tip.h"

// Drives the packet readers with one input and aborts or fails a requirement when an answer is
// inconsistent. The entry point builds the name tables once, splits the input into a prefix length
// and a packet, and hands both to the DNS, redirect and tip checks in turn. Each check runs its
// reader on the whole packet and again on a heap copy of the prefix, so a read past the prefix
// leaves its allocation. What the whole-packet run found is then held against the raw packet bytes
// and passed to the next stage. The tables are shared by every input and are only written during
// setup.
static struct DnsAnswerState st;
static struct RedirectNames names;
// Indexed by the reader's login index, so the order must stay that of the list parsed in setup.
static const char *const login_text[] = { "routerlogin.lan", "homerouter.lan" };
static const char *const discover_text[] = { "_alexa._tcp.local", "router._alexa._tcp.local" };
static const u8 lan[4] = { 192, 168, 1, 1 }, wan[4] = { 198, 51, 100, 7 };
static const u8 conflict[4] = { 192, 168, 1, 250 };

static void setup(void)
{
	int i;

	st.n_login = ldns_names_parse(st.login, LDNS_MAX_NAMES, "routerlogin.lan homerouter.lan",
				      LOGIN_ALT_NAME);
	st.n_discover = ldns_names_parse(st.discover, LDNS_MAX_NAMES, LOGIN_DISCOVER_DEFAULT, NULL);
	memcpy(st.lan_ip, lan, 4);
	for (i = 0; i < 16; i++)
		st.lan_ip6[i] = (u8)(0xF0 + i);
	// A table of another size would make the text arrays above the wrong yardstick, so the run
	// stops here.
	if (st.n_login != 2 || st.n_discover != 2 || lr_names_init(&names, LR_NAME))
		abort();
}

/* A copy of the first n bytes in a buffer of exactly that size. */
static u8 *part(const u8 *pkt, size_t n)
{
	// malloc(0) may return NULL, so an empty part still gets one byte.
	u8 *p = malloc(n ? n : 1);

	memcpy(p, pkt, n);
	return p;
}

static void dns_reader(const u8 *pkt, size_t len, size_t head, bool ipv6, bool ignore_me)
{
	struct ldns_packet p, whole;
	u8 *h = part(pkt, head);
	const u8 *udp, *dns;

	dc_require(ldns_packet_read(&st, pkt, len, len, ipv6, ignore_me, &whole) == LDNS_READ_DONE,
		   "the whole packet is enough");
	// A prefix result counts only when the reader finished; a request for more bytes is a valid
	// outcome and leaves nothing to compare.
	if (ldns_packet_read(&st, h, head, len, ipv6, ignore_me, &p) == LDNS_READ_DONE)
		dc_require(p.q.kind == whole.q.kind && p.udp == whole.udp && p.dns_len == whole.dns_len &&
			   p.q.login == whole.q.login && p.q.qtype == whole.q.qtype,
			   "a part decides as the whole");
	free(h);
	if (whole.q.kind == LDNS_PASS)
		return;
	dc_require(whole.udp + 8 + whole.dns_len <= len, "the query lies within the packet");
	udp = pkt + whole.udp;
	dns = udp + 8;
	dc_require(dc_get16(udp + 2) == 53 || dc_get16(udp + 2) == 5353, "a DNS port");
	dc_require(whole.q.mdns == (dc_get16(udp + 2) == 5353), "mode from the port");
	if (ipv6) {
		// Byte 6 is the next header and 40 the fixed IPv6 header length, so a recognised query has
		// UDP directly behind it, with no extension headers.
		dc_require(!ignore_me && pkt[6] == 17 && whole.udp == 40, "IPv6 carrying UDP");
	} else {
		// The mask covers the more-fragments bit and the fragment offset but not don't-fragment:
		// 0x4000 passes, 0x2000 fails.
		dc_require(pkt[9] == 17 && !(dc_get16(pkt + 6) & 0x3FFF), "unfragmented UDP");
		dc_require(!ignore_me || memcmp(pkt + 16, lan, 4), "ignore_me leaves lan_ip alone");
	}
	if (whole.q.kind == LDNS_ADDR) {
		const struct LoginName *n = &st.login[whole.q.login];
		struct ldns_rr rr;
		size_t alen;
		u8 *out;

		ldns_addr_rr(&st, &whole.q, &rr);
		// 8 bytes of UDP header, 12 of DNS header, then the body; the block has exactly this size,
		// so a builder writing more overruns it.
		alen = 8 + 12 + ldns_addr_body_len(&rr, n->len);
		out = malloc(alen);
		dc_require(ldns_build_addr(out, alen, udp, dns, n->wire, n->len, &rr) == alen,
			   "answer built");
		dc_check_addr_answer(out, alen, udp, dns, login_text[whole.q.login], whole.q.mdns,
				     whole.q.qtype, whole.q.qtype, whole.q.mdns ? 120 : 0, rr.rdata,
				     rr.rdlen);
		free(out);
	} else {
		const struct LoginName *n = &st.discover[whole.q.discover];
		size_t alen = 8 + 12 + ldns_sd_body_len(whole.q.qtype, n->len);
		u8 *out = malloc(alen);

		dc_require(!ipv6, "discovery over IPv4 only");
		dc_require(ldns_build_sd(out, alen, udp, dns, n->wire, n->len, whole.q.qtype) == alen,
			   "discovery answer built");
		dc_check_sd_answer(out, alen, udp, dns, discover_text[whole.q.discover], whole.q.qtype);
		free(out);
	}
}

static void redirect_readers(const u8 *pkt, size_t len, size_t head)
{
	struct lr_dns_query q, wq;
	struct lr_http_segment s, ws;
	enum lr_dns_verdict v, wv;
	enum lr_http_verdict hv, whv;
	u8 *h = part(pkt, head);

	wv = lr_dns_read(&names, wan, lan, pkt, len, len, &wq);
	dc_require(wv != LR_DNS_MORE, "the whole packet is enough for the DNS reader");
	v = lr_dns_read(&names, wan, lan, h, head, len, &q);
	if (v != LR_DNS_MORE)
		dc_require(v == wv && q.name == wq.name, "a part decides as the whole (DNS)");
	// Only these two verdicts come with a name index and a UDP offset that the checks below can
	// use.
	if (wv == LR_DNS_ANSWER || wv == LR_DNS_LOCAL_SOURCE) {
		const u8 *dns = pkt + wq.udp + 8;

		dc_require(pkt[9] == 17 && dc_get16(pkt + wq.udp + 2) == 53, "UDP to port 53");
		dc_require(memcmp(pkt + 12, wan, 4), "never from wan");
		dc_require(!memcmp(dns + 12, names.wire[wq.name], names.wire_len[wq.name]),
			   "the name asked");
		dc_require((wv == LR_DNS_LOCAL_SOURCE) ==
			   (!memcmp(pkt + 12, lan, 4) || dc_get32(pkt + 12) == 0x7F000001),
			   "local sources are left alone");
	}
	whv = lr_http_read(pkt, len, len, &ws);
	dc_require(whv != LR_HTTP_MORE, "the whole packet is enough for the HTTP reader");
	hv = lr_http_read(h, head, len, &s);
	if (hv != LR_HTTP_MORE)
		dc_require(hv == whv && s.payload == ws.payload && s.plen == ws.plen,
			   "a part decides as the whole (HTTP)");
	if (whv == LR_HTTP_PAYLOAD) {
		size_t n = ws.plen < LR_HTTP_PAYLOAD_PEEK ? ws.plen : LR_HTTP_PAYLOAD_PEEK;
		u8 *payload;

		dc_require(ws.payload + ws.plen <= len && ws.plen > 0, "payload within the packet");
		dc_require(dc_get16(pkt + ws.ihl + 2) == 80, "to port 80");
		// The match result is ignored; the call is there to run the matcher on a block that ends
		// where the peeked bytes end.
		payload = part(pkt + ws.payload, n);
		(void)lr_request_matches(&names, payload, n);
		free(payload);
	}
	free(h);
}

static void tip_reader(const u8 *pkt, size_t len, size_t head)
{
	struct tip_segment s, ws;
	struct tip_conn c;
	enum tip_read r, wr;
	u8 *h = part(pkt, head);

	wr = tip_segment_read(pkt, len, len, conflict, &ws);
	dc_require(wr != TIP_READ_MORE, "the whole packet is enough for the tip reader");
	r = tip_segment_read(h, head, len, conflict, &s);
	if (r != TIP_READ_MORE)
		dc_require(r == wr && s.ihl == ws.ihl && s.thl == ws.thl && s.plen == ws.plen,
			   "a part decides as the whole (tip)");
	// Uses the prefix run's result, since that is the case where a hook would go on to use the
	// headers from its linear part.
	if (r == TIP_READ_SEGMENT)
		dc_require(s.ihl + s.thl <= head, "headers within what the hook has");
	free(h);
	if (wr != TIP_READ_SEGMENT)
		return;
	dc_require(ws.ihl + ws.thl + ws.plen <= len && !memcmp(pkt + 16, conflict, 4) &&
		   dc_get16(pkt + ws.ihl + 2) == 80, "a segment to the old address, port 80");
	// The connection is taken from this same segment, so its addresses and ports match and the
	// flags alone decide. FIN is 0x01 and ACK 0x10: flags 0x19 close, 0x01 or 0x10 alone do not.
	tip_conn_of(&c, pkt, pkt + ws.ihl);
	dc_require(tip_is_close(&c, pkt, pkt + ws.ihl) == ((pkt[ws.ihl + 13] & 0x11) == 0x11),
		   "the segment's own connection closes on FIN ACK");
	if (ws.plen) {
		size_t n = ws.plen < TIP_PEEK ? ws.plen : TIP_PEEK;
		char path[TIP_PATH_SIZE];
		u8 *payload = part(pkt + ws.ihl + ws.thl, n);

		// The path is read only after a return of 0; a refused request leaves nothing to check.
		if (tip_request_path(payload, n, path) == 0)
			dc_require(strlen(path) < TIP_PATH_SIZE, "path fits");
		free(payload);
	}
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	size_t len, head;
	u8 *pkt;

	if (!st.n_login)
		setup();
	if (size < 2)
		return 0;
	len = size - 2;
	// Big-endian prefix length: bytes 01 2C give 300, cut to len for a shorter packet.
	head = (size_t)data[0] << 8 | data[1];
	if (head > len)
		head = len;
	pkt = part(data + 2, len);
	dns_reader(pkt, len, head, false, true);
	dns_reader(pkt, len, head, false, false);
	dns_reader(pkt, len, head, true, false);
	// dns_reader accepts no recognised IPv6 query with ignore_me set, so this call requires that
	// the packet is passed over.
	dns_reader(pkt, len, head, true, true);
	redirect_readers(pkt, len, head);
	tip_reader(pkt, len, head);
	free(pkt);
	return 0;
}
