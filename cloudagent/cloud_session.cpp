#include "cloud_session.h"

#include "cloud_cycle.h"
#include "cloud_socket.h"
#include "util/cloud_log.h"

int cloud_session_disconnect(CloudCycle *cycle)
{
    if (!cycle) {
        LOG_ERROR("parameter error");
        return -1;
    }
    if (cycle->status & STATUS_DISCONNECTED) {
        LOG_DEBUG("cloud socket already disconnected");
        return 0;
    }
    if (cycle->cloudSocket)
        cloud_socket_disconnect(cycle->cloudSocket);
    cycle->status = static_cast<uint16_t>((cycle->status & STATUS_RUNNING) | STATUS_DISCONNECTED);
    return 0;
}
