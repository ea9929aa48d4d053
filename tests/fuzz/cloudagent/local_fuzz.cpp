// The local side's input: frames as a client's byte stream (read by the
// same code as the socket) and message bodies handed to every handler.
// Queued requests are answered at once, so collection finds answers too.
#include "cloud_client_handle.h"
#include "cloud_connect_type.h"
#include "cloud_cycle.h"
#include "cloud_heartbeat.h"
#include "cloud_mq.h"
#include "cloud_session.h"
#include "cloud_socket.h"
#include "fuzz_pool.h"
#include "util/cloud_ipc.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

// The connection side, which this target leaves out.
void cloud_cycle_wake(CloudCycle *) {}
CloudCycle *cloud_cycle_current()
{
    return nullptr;
}
void cloud_heartbeat_mark_sent(CloudCycle *) {}
void cloud_heartbeat_mark_answered(CloudCycle *) {}
int cloud_socket_send(CloudSocket *, const char *)
{
    return -1;
}
int ct_load_conntype(int32_t *out)
{
    *out = CONN_LONG;
    return 0;
}
void ct_dump() {}
void cloud_cycle_dump(CloudCycle *) {}
void cloud_session_dump_constants() {}
const SessionConstants &cloud_session_constants()
{
    static const SessionConstants constants = {1000, 1024000, 5000, 3, 5, 5, 2000, 256000};
    return constants;
}

namespace {

const uint16_t kTypes[] = {IPC_REGISTER, IPC_UNREGISTER, IPC_REQUEST, IPC_REQUEST_NOACCOUNT, IPC_GET_RESPONSE,
                           IPC_NOTIFY, IPC_GET_LINK_STATUS, IPC_GET_ACCOUNT_STATUS, IPC_RESPONSE_CLOUD, 200};

void drain(int fd)
{
    char buffer[65536];
    while (recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
    }
}

// Files an answer (a copy of the request) for everything queued.
void answer_all(MsgQueue *mq)
{
    for (int32_t i = 0; i < mq->nodeTotal; ++i) {
        MsgNode &node = mq->node[i];
        if (node.status == MSG_NODE_QUEUED)
            cloud_mq_set_response(mq, node.id, cloud_strdup(node.reqStr));
    }
}

void handle(CloudCycle *cycle, int fd, int peer, uint16_t type, const char *text)
{
    cloud_client_handle_dispatch(cycle, fd, type, text);
    drain(peer);
    answer_all(cycle->mq);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    fuzz_pool_setup();
    std::vector<int> before = fuzz_pool_state();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        abort();
    auto *cycle = cloud_pool_new<CloudCycle>();
    pthread_mutex_init(&cycle->lock, nullptr);
    cycle->mq = cloud_mq_init(CLOUD_MQ_SLOTS);

    if (data[0] & 1) {
        // One body for the handler of the chosen type.
        char *text = static_cast<char *>(malloc(size - 1));
        memcpy(text, data + 2, size - 2);
        text[size - 2] = '\0';
        uint16_t type = kTypes[data[1] % (sizeof(kTypes) / sizeof(kTypes[0]))];
        handle(cycle, pair[0], pair[1], type, (data[0] & 2) ? nullptr : text);
        // Collect whatever the body queued.
        handle(cycle, pair[0], pair[1], IPC_GET_RESPONSE, "{\"id\":1}");
        free(text);
    } else {
        // A client's byte stream, frame after frame until it fails.
        int fd = memfd_create("local-stream", 0);
        if (fd < 0 || write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1) || lseek(fd, 0, SEEK_SET) != 0)
            abort();
        for (;;) {
            uint16_t type = 0;
            char *text = nullptr;
            int r = cloud_ipc_recv(fd, &type, &text);
            if (r != 0) {
                if (text || (r != CLOUD_IPC_ERROR && r != CLOUD_IPC_PEER_CLOSED))
                    abort();
                break;
            }
            if (text && strlen(text) > CLOUD_IPC_MAX_TEXT)
                abort();
            handle(cycle, pair[0], pair[1], type, text);
            mmmFree(text);
        }
        close(fd);
    }

    cloud_mq_destroy(cycle->mq);
    mmmFree(cycle->resToCloudStr.exchange(nullptr));
    pthread_mutex_destroy(&cycle->lock);
    cloud_pool_delete(cycle);
    close(pair[0]);
    close(pair[1]);
    fuzz_pool_expect(before);
    return 0;
}
