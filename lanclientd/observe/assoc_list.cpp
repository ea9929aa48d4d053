#include "observe/assoc_list.h"

#include "core/client_table.h"
#include "core/config_snapshot.h"
#include "core/heap_buffer.h"

// The router's iwinfo.h has no C++ guard, and its utils.h draws -Wignored-qualifiers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-qualifiers"
extern "C" {
#include <iwinfo.h>
}
#pragma GCC diagnostic pop

#include <cstring>

AssocList assoc_list;

void assoc_list_refresh(AssocBackendLookup backend)
{
	const bool library = !backend;
	if (library)
		backend = iwinfo_backend;
	assoc_list = AssocList{};
	// The library writes without a bounds check: always hand it its full buffer size.
	HeapArray<char> buf;
	if (!buf.allocate(IWINFO_BUFSIZE))
		return;
	for (int i = 0; i < wireless_ifnames.count; i++) {
		const char *ifname = wireless_ifnames.names[i];
		const struct iwinfo_ops *ops = backend(ifname);
		if (!ops || !ops->assoclist)
			continue;
		int len = 0;
		if (ops->assoclist(ifname, buf.data(), &len) != 0 || len <= 0)
			continue;
		// Step by the entry size of the library this was built against: it has
		// changed between releases.
		const size_t step = sizeof(struct iwinfo_assoclist_entry);
		for (size_t off = 0; off + step <= static_cast<size_t>(len) && off + step <= buf.capacity()
		     && assoc_list.count < ASSOC_LIST_MAX; off += step)
			memcpy(assoc_list.macs[assoc_list.count++], buf.data() + off, 6);
	}
	if (library)
		iwinfo_finish();
}

bool assoc_list_contains(const uint8_t *mac)
{
	for (int i = 0; i < assoc_list.count; i++)
		if (mac_equal(assoc_list.macs[i], mac))
			return true;
	return false;
}
