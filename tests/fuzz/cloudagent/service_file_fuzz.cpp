// The service-file parser and the connType rule on arbitrary text.
#include "cloud_connect_type.h"
#include "cloud_cycle.h"
#include "fuzz_pool.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_pool_setup();
    std::vector<int> before = fuzz_pool_state();
    std::string text(reinterpret_cast<const char *>(data), size);
    ct_parse_config(text.c_str());
    // Takes no argument: it works from state kept outside this function, so the text has to be
    // parsed first.
    int32_t type = ct_compute_conntype();
    if (type != CONN_ON_DEMAND && type != CONN_SHORT && type != CONN_LONG)
        abort();
    ConnectTypeState s = ct_state();
    // The mask leaves bits 0 to 5 for services: 0x3F passes, 0x40 aborts.
    if (s.sysmode < 0 || s.sysmode > 5 || (s.services & ~0x3Fu) != 0)
        abort();
    fuzz_pool_expect(before);
    return 0;
}
