// Subscriptions of the bus daemon.
#include "ubusd_subscription.h"

#include <algorithm>

namespace ubusd {

// Stores the subscriptions as a plain vector of unique (subscriber, target) pairs that every query
// scans from the front, so each call costs time in proportion to the number of links.
bool Subscriptions::add(uint32_t subscriber, uint32_t target)
{
    const std::pair<uint32_t, uint32_t> link{subscriber, target};
    if (std::find(links_.begin(), links_.end(), link) != links_.end())
        return false;
    links_.push_back(link);
    return true;
}

bool Subscriptions::remove(uint32_t subscriber, uint32_t target)
{
    auto it = std::find(links_.begin(), links_.end(), std::pair{subscriber, target});
    if (it == links_.end())
        return false;
    // Erasing shifts the later links down, which keeps the remaining ones in the order they were
    // added.
    links_.erase(it);
    return true;
}

bool Subscriptions::has_subscribers(uint32_t target) const
{
    return std::any_of(links_.begin(), links_.end(),
                       [&](const auto &l) { return l.second == target; });
}

std::vector<uint32_t> Subscriptions::subscribers_of(uint32_t target) const
{
    // The result is a copy, so a caller may remove links while walking it, as
    // Bus::forget_object_links does.
    std::vector<uint32_t> out;
    for (const auto &[sub, tgt] : links_)
        if (tgt == target)
            out.push_back(sub);
    return out;
}

std::vector<uint32_t> Subscriptions::targets_of(uint32_t subscriber) const
{
    std::vector<uint32_t> out;
    for (const auto &[sub, tgt] : links_)
        if (sub == subscriber)
            out.push_back(tgt);
    return out;
}

}  // namespace ubusd
