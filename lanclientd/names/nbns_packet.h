#pragma once

// NetBIOS node status request and answer, as bytes. No sockets here: the
// answer parser gets exactly the bytes that arrived and reads nothing beyond.
#include <cstddef>
#include <cstdint>

inline constexpr uint16_t NBNS_PORT = 137;
inline constexpr size_t NBNS_REQUEST_LEN = 50;
inline constexpr size_t NBNS_RECEIVE_LEN = 1024;
// A NetBIOS name is at most 15 characters; the 16th byte of an entry is the
// service suffix and never part of the name.
inline constexpr size_t NBNS_NAME_MAX = 15;

// Writes the 50-byte node status request for the wildcard name "*".
void nbns_build_request(uint8_t out[NBNS_REQUEST_LEN], uint16_t id);

// Checks an answer to the request `id` and extracts its first name, trailing
// padding removed, into `name` (NUL-terminated). Returns the name length, 0
// when the answer is not usable (wrong id, answer count not 1, type not node
// status, no names, too short) or the name is empty.
size_t nbns_parse_answer(const uint8_t *buf, size_t len, uint16_t id, char name[NBNS_NAME_MAX + 1]);
