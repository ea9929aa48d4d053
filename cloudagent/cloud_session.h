// Session and reconnection policy: when and where the agent connects.
#pragma once

struct CloudCycle;

// Closes the cloud connection and marks the cycle disconnected; 0, or -1
// without a cycle.
int cloud_session_disconnect(CloudCycle *cycle);
