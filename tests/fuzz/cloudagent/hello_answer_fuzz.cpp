// The SEF and server helloCloud answer readers on arbitrary text, and the
// addresses the assigned names resolve to: the address list keeps exactly the
// IPv4 addresses of a resolution, the last first, and hands each out once.
//
// Input: [mode][answer text], or with mode bit 1 [mode][port: 3][addresses:
// 8 bytes each: family, length, 2 unused, IPv4 address]. A resolution of a
// numeric name built from the first address is made too (no name service is
// asked for one).
#include "cloud_cycle.h"
#include "cloud_handshake.h"
#include "cloud_ip_list.h"
#include "fuzz_pool.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int results;

void count_result(HelloCloudResult *r)
{
    // Texts handed to the script are whole zero-terminated copies.
    if ((r->fwDlPage && strlen(r->fwDlPage) > 65536) || (r->rvcpInfo && strlen(r->rvcpInfo) > 65536))
        abort();
    results++;
}

// Every address of the list, as get_next hands them out: each once, then none.
std::vector<std::string> drain(IpList *list)
{
    std::vector<std::string> out;
    const int num = list->num;
    while (char *ip = cloud_ip_list_get_next(list)) {
        out.push_back(ip);
        mmmFree(ip);
    }
    if (static_cast<int>(out.size()) != num || list->num != 0 || list->head)
        abort();
    std::sort(out.begin(), out.end());
    return out;
}

void check_addresses(const uint8_t *data, size_t size)
{
    std::vector<struct sockaddr_in> addresses;
    std::vector<struct addrinfo> chain;
    std::vector<std::string> want;
    for (size_t off = 3; off + 8 <= size; off += 8) {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        memcpy(&a.sin_addr, data + off + 4, 4);
        addresses.push_back(a);
        struct addrinfo ai = {};
        ai.ai_family = data[off] & 1 ? AF_INET6 : AF_INET;
        ai.ai_socktype = SOCK_STREAM;
        ai.ai_addrlen = data[off + 1] & 1 ? 4 : sizeof(struct sockaddr_in);
        chain.push_back(ai);
        char text[INET_ADDRSTRLEN];
        if (ai.ai_family == AF_INET && ai.ai_addrlen == sizeof(struct sockaddr_in))
            want.push_back(inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text)));
    }
    for (size_t i = 0; i < chain.size(); ++i) {
        chain[i].ai_addr = reinterpret_cast<struct sockaddr *>(&addresses[i]);
        chain[i].ai_next = i + 1 < chain.size() ? &chain[i + 1] : nullptr;
    }
    IpList *list = cloud_ip_list_init();
    const int r = cloud_ip_list_take(list, chain.empty() ? nullptr : chain.data());
    if (r != (want.empty() ? -4 : 0) || list->num != static_cast<int>(want.size()))
        abort();
    // the last resolved first
    const IpListNode *node = list->head;
    for (size_t i = want.size(); i-- > 0; node = node->next)
        if (!node || want[i] != node->ip)
            abort();
    std::sort(want.begin(), want.end());
    if (drain(list) != want)
        abort();

    // A numeric name resolves to itself; a port out of range is refused.
    if (!addresses.empty()) {
        char host[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &addresses[0].sin_addr, host, sizeof(host));
        const int port = data[0] << 8 | data[1];
        const int rp = cloud_ip_list_parse(list, host, port);
        if (rp != 0 || drain(list) != std::vector<std::string>{host})
            abort();
        if (cloud_ip_list_parse(list, host, 65536 + data[2]) != -1 || list->num != 0)
            abort();
    }
    cloud_ip_list_destroy(list);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz_pool_setup();
    std::vector<int> before = fuzz_pool_state();
    if (data[0] & 2) {
        if (size >= 4)
            check_addresses(data + 1, size - 1);
        fuzz_pool_expect(before);
        return 0;
    }
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    auto *cycle = cloud_pool_new<CloudCycle>();
    cycle->cachedDefPort = 443;
    cycle->response_hellocloud = count_result;
    results = 0;
    if (data[0] & 1) {
        int r = cloud_handshake_parse_sef_response(cycle, text.c_str());
        if (r != 0 && r != -1 && r != -2 && r != -3 && r != -5001 && r != -5002)
            abort();
        // An assignment is a host name with a dot and a usable port.
        if (r == 0 && (!cycle->cachedSvr || !strchr(cycle->cachedSvr, '.') || strchr(cycle->cachedSvr, ':') ||
                       cycle->cachedPort < 1 || cycle->cachedPort > 65535))
            abort();
        if (r != 0 && cycle->cachedSvr)
            abort();
        if (r == -5002 && (cycle->reconnectNotify != 1 || cycle->reconnectTimeWait <= 0))
            abort();
    } else {
        int r = cloud_handshake_parse_svr_response(cycle, text.c_str());
        if (r != 0 && r != -1 && r != -5001 && r != -5002)
            abort();
        if (r == 0 && results != 1)
            abort();
    }
    mmmFree(cycle->cachedSvr);
    cloud_pool_delete(cycle);
    fuzz_pool_expect(before);
    return 0;
}
