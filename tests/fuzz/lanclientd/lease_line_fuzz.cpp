// Any text as one lease line: bounded fields, terminated texts.
#include "observe/leases.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string line(reinterpret_cast<const char *>(data), size);
	LeaseRecord r;
	if (lease_line_parse(line.c_str(), &r)) {
		if (strnlen(r.hostname, sizeof r.hostname) == sizeof r.hostname || strnlen(r.ip, sizeof r.ip) == sizeof r.ip)
			abort();
	}
	uint8_t mac[6];
	lease_mac_parse(line.c_str(), mac);
	return 0;
}
