// The SEF and server helloCloud answer readers on arbitrary text.
#include "cloud_cycle.h"
#include "cloud_handshake.h"
#include "fuzz_pool.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int results;

void count_result(HelloCloudResult *r)
{
    // Texts handed to the script are whole zero-terminated copies.
    if ((r->fwDlPage && strlen(r->fwDlPage) > 65536) || (r->rvcpInfo && strlen(r->rvcpInfo) > 65536))
        abort();
    results++;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz_pool_setup();
    // Taken before the cycle is allocated, so the cycle itself must also be back in the pool by
    // the final check.
    std::vector<int> before = fuzz_pool_state();
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    auto *cycle = cloud_pool_new<CloudCycle>();
    cycle->cachedDefPort = 443;
    cycle->response_hellocloud = count_result;
    results = 0;
    // The low bit of the first byte picks the reader: 1 sends the rest to the SEF one, 2 to the
    // server one.
    if (data[0] & 1) {
        int r = cloud_handshake_parse_sef_response(cycle, text.c_str());
        if (r != 0 && r != -1 && r != -2 && r != -3 && r != -5001 && r != -5002)
            abort();
        // An assignment is a host name with a dot and a usable port.
        if (r == 0 && (!cycle->cachedSvr || !strchr(cycle->cachedSvr, '.') || strchr(cycle->cachedSvr, ':') ||
                       cycle->cachedPort < 1 || cycle->cachedPort > 65535))
            abort();
        // A refused answer must not leave a host name behind, not even one read before the fault
        // was found.
        if (r != 0 && cycle->cachedSvr)
            abort();
        // With -5002 the cycle must also hold a reconnect request and a wait above zero.
        if (r == -5002 && (cycle->reconnectNotify != 1 || cycle->reconnectTimeWait <= 0))
            abort();
    } else {
        int r = cloud_handshake_parse_svr_response(cycle, text.c_str());
        if (r != 0 && r != -1 && r != -5001 && r != -5002)
            abort();
        // Success means the callback ran exactly once; the counter was reset for this input.
        if (r == 0 && results != 1)
            abort();
    }
    // The host name is a pool block of its own, so it goes back before the cycle that points to
    // it.
    mmmFree(cycle->cachedSvr);
    cloud_pool_delete(cycle);
    fuzz_pool_expect(before);
    return 0;
}
