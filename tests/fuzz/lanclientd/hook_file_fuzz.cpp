// Any file content as the lease hook file: the look-up must not crash and fills the
// record with terminated texts.
#include "observe/hook_file.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// One scratch file per run, removed when the fuzzer exits.
	static struct Scratch {
		std::string path;
		Scratch()
		{
			const char *tmp = getenv("TMPDIR");
			path = std::string(tmp && *tmp ? tmp : "/tmp") + "/lanclientd_hook_fuzz." + std::to_string(getpid());
		}
		~Scratch() { unlink(path.c_str()); }
	} scratch;
	const std::string &path = scratch.path;
	FILE *f = fopen(path.c_str(), "w");
	if (!f)
		return 0;
	fwrite(data, 1, size, f);
	fclose(f);
	static const uint8_t macs[2][6] = {{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}, {0, 0, 0, 0, 0, 0}};
	for (const auto &mac : macs) {
		HookRecord rec = {};
		if (hook_lookup(&rec, mac, path.c_str()) == 1 &&
		    (strnlen(rec.name, sizeof rec.name) == sizeof rec.name || strnlen(rec.ipaddr, sizeof rec.ipaddr) == sizeof rec.ipaddr))
			abort();
	}
	std::string text(reinterpret_cast<const char *>(data), size);
	uint8_t mac[6];
	hook_mac_parse(text.c_str(), mac);
	return 0;
}
