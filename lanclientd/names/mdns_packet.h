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

// Checks an answer to the `query_len`-byte request `id`. Responders repeat the
// question and give the one answer record a compression pointer as owner, so
// the host name's first label starts at query_len + 12. Returns that label's
// length and its offset in `label_offset`; 0 when the id differs, the answer
// count is not exactly 1, the label is empty, or the label and a short suffix
// would reach past the received bytes.
size_t mdns_parse_answer(const uint8_t *buf, size_t len, size_t query_len, uint16_t id,
			 size_t *label_offset);
