// Keeps a connection alive with heartBeat requests and asks for a new
// connection after three heartbeats in a row went unanswered.
#pragma once

#include <cstdint>

struct CloudCycle;

inline constexpr int32_t HEARTBEAT_IDLE = 0;
inline constexpr int32_t HEARTBEAT_SENT = 1;
inline constexpr int32_t HEARTBEAT_ANSWERED = 2;

// Once per turn of the connection cycle: watches the outstanding heartbeat
// and queues the next one when it is due.
void cloud_heartbeat_insert_into_mq(CloudCycle *cycle);
void cloud_heartbeat_mark_sent(CloudCycle *cycle);
void cloud_heartbeat_mark_answered(CloudCycle *cycle);

// Consecutive heartbeats that went unanswered (main thread only).
int32_t cloud_heartbeat_timeouts();
