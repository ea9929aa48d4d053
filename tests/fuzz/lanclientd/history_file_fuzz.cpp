// Any content as the history file: loading never crashes and keeps the list's
// bounds; a full rewrite of what was loaded loads back to the same devices. The
// file lies in a private tmpfs: the commits' fsyncs cost nothing there.
#include "history_list_mgmt/history_file.h"
#include "history_list_mgmt/history_store.h"

#include "../scratch_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Device {
	std::string hostname, nickname;
	uint8_t mac[6];
	int32_t type;
	uint8_t access_host;
};

std::vector<Device> loaded()
{
	std::vector<Device> out;
	size_t total = 0;
	for (const HistoryNode *n = history_list.head; n; n = n->next) {
		if (++total > HISTORY_NODE_COUNT || n->connect_status != STATUS_DISCONNECT ||
		    strnlen(n->hostname, sizeof n->hostname) == sizeof n->hostname ||
		    strnlen(n->nickname, sizeof n->nickname) == sizeof n->nickname || n->device_type < -1 ||
		    n->device_type >= DEVICE_TYPE_COUNT)
			abort();
		Device d{n->hostname, n->nickname, {}, n->device_type, n->access_host};
		memcpy(d.mac, n->mac, 6);
		out.push_back(d);
	}
	for (const HistoryNode *n = memory_queue.head; n; n = n->next)
		if (++total > HISTORY_NODE_COUNT)
			abort();
	if (total != HISTORY_NODE_COUNT)
		abort();
	return out;
}

void load_fresh()
{
	history_list_release_all();
	load_history_list_config();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	history_config_dir_set(scratch_dir().c_str());
	create_memory_queue();
	// The error lines of skipped sections would drown the fuzzer's own output.
	int null = open("/dev/null", O_WRONLY);
	if (null >= 0)
		dup2(null, STDOUT_FILENO);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!scratch_write(HISTORY_PACKAGE, data, size))
		abort();
	load_fresh();
	std::vector<Device> first = loaded();
	if (!save_history_list())
		return 0;
	load_fresh();
	std::vector<Device> again = loaded();
	if (again.size() != first.size())
		abort();
	// The rewrite keeps the list order and the load reverses it.
	for (size_t i = 0; i < first.size(); i++) {
		const Device &a = first[i], &b = again[first.size() - 1 - i];
		if (a.hostname != b.hostname || a.nickname != b.nickname || memcmp(a.mac, b.mac, 6) != 0 ||
		    a.type != b.type || a.access_host != b.access_host)
			abort();
	}
	return 0;
}
