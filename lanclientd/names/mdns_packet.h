#pragma once

// Multicast DNS reverse-address (PTR) query and its answer, as bytes. No
// sockets here: the answer parser reads nothing beyond the received length.
#include <cstddef>
#include <cstdint>

inline constexpr uint16_t MDNS_PORT = 5353;
inline constexpr const char *MDNS_GROUP = "224.0.0.251";
inline constexpr size_t MDNS_RECEIVE_LEN = 1024;
// Longest query: four 3-digit labels, "in-addr", "arpa", the header and the
// question's type and class.
inline constexpr size_t MDNS_QUERY_MAX = 46;

// Writes the PTR question for d.c.b.a.in-addr.arpa, where `octets` holds the
// address a.b.c.d in wire order. Returns the request length.
size_t mdns_build_reverse_query(uint8_t out[MDNS_QUERY_MAX], const uint8_t octets[4], uint16_t id);

// Checks an answer to the `query_len`-byte request `id`, read with the resolver
// routines, so that any well-formed answer counts (the question repeated or not,
// any compression). Returns the length of the first label of the host name in
// the one PTR record, and that label's offset in `label_offset`; 0 when fewer
// than query_len bytes arrived, the id differs, the answer count is not exactly
// 1, the record is no PTR or runs past the received bytes, the first label is
// empty or runs past them, or the rest of the name is malformed.
size_t mdns_parse_answer(const uint8_t *buf, size_t len, size_t query_len, uint16_t id,
			 size_t *label_offset);
