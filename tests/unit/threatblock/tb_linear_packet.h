/* A packet in a flat buffer for threatblock's header readers (tests, fuzz
 * targets, benchmark): the module's tb_pkt_header over plain bytes. Bytes at
 * or beyond `linear` count as not contiguous, so reads that cross it are
 * copied into the caller's buffer, as skb_header_pointer copies them from a
 * socket buffer's fragments. */
#ifndef TB_LINEAR_PACKET_H
#define TB_LINEAR_PACKET_H

#include "block_packet.h"

#ifdef __cplusplus
extern "C" {
#endif

struct tb_linear {
	const u8 *data;		/* from the network header on */
	unsigned int len;
	unsigned int linear;	/* contiguous bytes (len or fewer) */
};

#ifdef __cplusplus
}
#endif

#endif
