// Subscriptions of the bus daemon: which subscriber objects receive the
// notifications of which target objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace ubusd {

class Subscriptions {
public:
    // Adds a subscription; false when it exists already.
    bool add(uint32_t subscriber, uint32_t target);
    // Removes one; false when there was none.
    bool remove(uint32_t subscriber, uint32_t target);
    bool has_subscribers(uint32_t target) const;
    // In the order they subscribed.
    std::vector<uint32_t> subscribers_of(uint32_t target) const;
    std::vector<uint32_t> targets_of(uint32_t subscriber) const;
    size_t size() const { return links_.size(); }

private:
    std::vector<std::pair<uint32_t, uint32_t>> links_;  // (subscriber, target)
};

}  // namespace ubusd
