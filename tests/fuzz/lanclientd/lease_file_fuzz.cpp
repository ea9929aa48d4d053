// Any bytes as the DHCP server's lease file, read through a memory file by the
// same loop as the daemon: it must keep exactly the lines that the line parser
// takes when given each line whole, in order, and skip exactly the lines that
// hold more than LEASE_LINE_MAX characters once their runs of blanks are counted
// as one, however long the padding. (The file and record bounds lie far beyond
// the fuzzer's input length.)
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

bool blank(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

// Characters of a line without its line end, a run of blanks counting once.
size_t significant_length(const std::string &line)
{
	size_t n = 0;
	for (size_t i = 0; i < line.size(); i++)
		if (line[i] != '\n' && !(blank(line[i]) && i > 0 && blank(line[i - 1])))
			n++;
	return n;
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
		off = end;
		if (significant_length(line) > LEASE_LINE_MAX)
			continue;
		LeaseRecord rec;
		if (lease_line_parse(line.c_str(), &rec)) {
			if (want >= n || !same(rec, records[want]))
				abort();
			want++;
		}
	}
	if (want != n)
		abort();
	return 0;
}
