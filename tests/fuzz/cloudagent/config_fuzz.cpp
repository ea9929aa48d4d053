#include "cloud_config.h"
#include "fuzz_pool.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_pool_setup();
    std::vector<int> before = fuzz_pool_state();
    std::string text(reinterpret_cast<const char *>(data), size);
    CloudConfig *config = cloud_config_parse(text.c_str());
    if (config) {
        // A loaded configuration always carries its required texts and a
        // normalised recycle interval; a heartbeat period is never 0.
        if (!config->sefDomain || !config->defaultSvr || !config->service_file || !config->cer_file)
            abort();
        if (config->short_connect_recycle_interval_ms < CLOUD_ONE_DAY_MS || config->heartbeat_interval_ms == 0)
            abort();
        cloud_config_free(config);
    }
    fuzz_pool_expect(before);
    return 0;
}
