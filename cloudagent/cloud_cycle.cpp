#include "cloud_cycle.h"

#include <cstdint>
#include <unistd.h>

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

void cloud_cycle_wake(CloudCycle *cycle)
{
    if (!cycle)
        return;
    int fd = cycle->wakeFd.load();
    if (fd < 0)
        return;
    uint64_t one = 1;
    // A full counter already means "wake up"; nothing to do on EAGAIN.
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
}
