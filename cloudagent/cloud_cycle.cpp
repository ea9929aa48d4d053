#include "cloud_cycle.h"

namespace {
std::atomic<CloudCycle *> current_cycle{nullptr};
}

CloudCycle *cloud_cycle_current()
{
    return current_cycle;
}

void cloud_cycle_set_current(CloudCycle *cycle)
{
    current_cycle = cycle;
}
