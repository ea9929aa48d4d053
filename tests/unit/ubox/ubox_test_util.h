// Helpers shared by the libubox unit tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libubox/blobmsg.h>
}

// "00 00 00 28 83 ..." -> bytes
inline std::vector<uint8_t> hex_bytes(const std::string &hex)
{
	std::vector<uint8_t> out;
	std::string digits;
	for (char c : hex)
		if (c != ' ' && c != '\n')
			digits += c;
	for (size_t i = 0; i + 1 < digits.size(); i += 2)
		out.push_back(static_cast<uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
	return out;
}

// The bytes of the whole root attribute of a buffer, padding included.
inline std::vector<uint8_t> buf_bytes(const blob_buf &b)
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(b.head);
	return std::vector<uint8_t>(p, p + blob_pad_len(b.head));
}

// Owns a blob_buf for one test.
struct BlobBuf {
	blob_buf b{};
	BlobBuf() = default;
	BlobBuf(const BlobBuf &) = delete;
	BlobBuf &operator=(const BlobBuf &) = delete;
	~BlobBuf() { blob_buf_free(&b); }
	blob_buf *operator&() { return &b; }
};

// A copy of raw bytes in its own exactly-sized heap block, so that ASan sees
// any read past the end.
struct RawMsg {
	uint8_t *data;
	size_t len;
	explicit RawMsg(const std::vector<uint8_t> &bytes)
		: data(static_cast<uint8_t *>(std::malloc(bytes.size() ? bytes.size() : 1))),
		  len(bytes.size())
	{
		if (!bytes.empty())
			std::copy(bytes.begin(), bytes.end(), data);
	}
	RawMsg(const RawMsg &) = delete;
	RawMsg &operator=(const RawMsg &) = delete;
	~RawMsg() { std::free(data); }
	blob_attr *attr() { return reinterpret_cast<blob_attr *>(data); }
};
