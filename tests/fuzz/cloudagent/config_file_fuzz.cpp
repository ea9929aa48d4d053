// Any bytes as the agent's configuration file, read from a memory file by the
// agent's own loader: it must come to the same configuration as the parser given
// the text up to the first NUL, and give back every pool block it took.
#include "cloud_config.h"
#include "fuzz_pool.h"
#include "../memory_file.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool same_text(const char *a, const char *b)
{
    return (!a && !b) || (a && b && strcmp(a, b) == 0);
}

bool same(const CloudConfig *a, const CloudConfig *b)
{
    if (!a || !b)
        return a == b;
    return same_text(a->sefDomain, b->sefDomain) && same_text(a->defaultSvr, b->defaultSvr) &&
           same_text(a->service_file, b->service_file) && same_text(a->cer_file, b->cer_file) &&
           same_text(a->ssl_verify_cn, b->ssl_verify_cn) && a->sefPort == b->sefPort &&
           a->defaultPort == b->defaultPort && a->heartbeat_interval_ms == b->heartbeat_interval_ms &&
           a->short_connect_recycle_interval_ms == b->short_connect_recycle_interval_ms &&
           a->reconnect_timewait_max_ms == b->reconnect_timewait_max_ms && a->ssl_verify_time == b->ssl_verify_time;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *path = memory_file_with(data, size);
    fuzz_pool_setup();
    std::vector<int> before = fuzz_pool_state();

    CloudConfig *loaded = cloud_config_load(path);
    const std::string text(reinterpret_cast<const char *>(data), size);
    // an empty file is refused before parsing; the parser refuses "" as well
    CloudConfig *parsed = cloud_config_parse(text.c_str());
    if (!same(loaded, parsed))
        abort();
    if (loaded)
        cloud_config_free(loaded);
    if (parsed)
        cloud_config_free(parsed);
    fuzz_pool_expect(before);
    return 0;
}
