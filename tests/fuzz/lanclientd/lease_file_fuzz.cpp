// Any bytes as the DHCP server's lease file, read through a memory file by the
// same loop as the daemon: it must keep exactly the lines the line parser takes,
// in order, however long the lines or the file.
#include "observe/leases.h"
#include "../memory_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool same(const LeaseRecord &a, const LeaseRecord &b)
{
	return memcmp(a.mac, b.mac, 6) == 0 && strcmp(a.hostname, b.hostname) == 0 &&
	       strcmp(a.ip, b.ip) == 0 && a.device_type == b.device_type;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const char *path = memory_file_with(data, size);
	HeapArray<LeaseRecord> records;
	const int n = lease_file_read(records, path);
	if (n < 0)
		abort();

	// What the lines say one by one (a line ends after '\n'; a NUL ends its text).
	int want = 0;
	for (size_t off = 0; off < size;) {
		const auto *nl = static_cast<const uint8_t *>(memchr(data + off, '\n', size - off));
		const size_t end = nl ? size_t(nl - data) + 1 : size;
		const std::string line(reinterpret_cast<const char *>(data + off), end - off);
		LeaseRecord rec;
		if (lease_line_parse(line.c_str(), &rec)) {
			if (want >= n || !same(rec, records[want]))
				abort();
			want++;
		}
		off = end;
	}
	if (want != n)
		abort();
	return 0;
}
