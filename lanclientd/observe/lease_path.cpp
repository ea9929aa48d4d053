// Where the DHCP server keeps its leases: the dhcp package's "leasefile" option.
#include "core/uci_package.h"

#include "core/text_copy.h"
#include "observe/leases.h"

#include <cstdio>
#include <cstring>

void load_lease_file_path(const char *confdir)
{
	memset(lease_file_path, 0, sizeof lease_file_path);
	UciPackage dhcp;
	if (!dhcp.load(confdir, "dhcp", "dhcp"))
		return;
	dhcp.for_each_section([&](uci_section *s) {
		if (const char *path = dhcp.option(s, "leasefile"))
			copy_text(lease_file_path, sizeof lease_file_path, path);
		return true;
	});
}
