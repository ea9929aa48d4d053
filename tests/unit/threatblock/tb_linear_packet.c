/* tb_pkt_header over a flat buffer (see tb_linear_packet.h). */
#include "tb_linear_packet.h"

const u8 *tb_pkt_header(const void *ctx, unsigned int off, unsigned int len, void *buf)
{
	const struct tb_linear *p = ctx;

	if (off > p->len || len > p->len - off)
		return NULL;
	if (off + len <= p->linear)
		return p->data + off;
	memcpy(buf, p->data + off, len);
	return buf;
}
