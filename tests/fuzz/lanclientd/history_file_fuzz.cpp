// Any content as the history file: loading never crashes and keeps the list's
// bounds; a full rewrite of what was loaded loads back to the same devices.
#include "history_list_mgmt/history_file.h"
#include "history_list_mgmt/history_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Scratch {
	std::string dir;
	Scratch()
	{
		const char *tmp = getenv("TMPDIR");
		dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/lanclientd_history_fuzz." + std::to_string(getpid());
		mkdir(dir.c_str(), 0700);
		history_config_dir_set(dir.c_str());
		create_memory_queue();
		// The error lines of skipped sections would drown the fuzzer's own output.
		int null = open("/dev/null", O_WRONLY);
		if (null >= 0)
			dup2(null, STDOUT_FILENO);
	}
	~Scratch() { std::system(("rm -rf '" + dir + "'").c_str()); }
	std::string file() const { return dir + "/history_list"; }
};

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static Scratch scratch;
	FILE *f = fopen(scratch.file().c_str(), "w");
	if (!f)
		return 0;
	fwrite(data, 1, size, f);
	fclose(f);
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
