// Everything the cloud may send on a working connection, through the
// incoming-message dispatcher: answers filed in the queue, requests answered
// (the script's answer is fixed here), notify events applied.
#include "cloud_config.h"
#include "cloud_cycle.h"
#include "cloud_mq.h"
#include "cloud_server_handle.h"
#include "cloud_socket.h"
#include "fuzz_pool.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

char *script_answer(const char *)
{
    return strdup("{\"result\":{\"ok\":1}}");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_pool_setup();
    std::vector<int> before = fuzz_pool_state();
    std::string text(reinterpret_cast<const char *>(data), size);
    CloudConfig config{};
    config.cer_file = const_cast<char *>("");
    auto *cycle = cloud_pool_new<CloudCycle>();
    cycle->cloudSocket = cloud_socket_init(&config);
    cycle->mq = cloud_mq_init(CLOUD_MQ_SLOTS);
    cycle->respond_cloud = script_answer;
    cycle->free_fn = free;
    cycle->connType = CONN_LONG;
    cycle->heartbeatInterval = 30000;
    cycle->shortConnInterval = 86400000;
    cycle->status = STATUS_RUNNING | STATUS_CONNECTED;
    // A few queued requests for answers to land in.
    for (int i = 0; i < 3; ++i) {
        int32_t id = cloud_mq_get_id(cycle->mq);
        cloud_mq_insert_request(cycle->mq, cloud_strdup("{\"method\":\"x\"}"), id, 3, 60000);
    }
    cloud_server_handle_dispatch(cycle, text.c_str());
    // Intervals the cloud sets are whole positive seconds.
    if (cycle->heartbeatInterval <= 0 || cycle->shortConnInterval <= 0 || cycle->reconnectTimeWait < 0)
        abort();
    cloud_mq_destroy(cycle->mq);
    cloud_socket_destroy(cycle->cloudSocket);
    cloud_pool_delete(cycle);
    fuzz_pool_expect(before);
    return 0;
}
