// Event patterns of the bus daemon.
#include "ubusd_event.h"

#include <algorithm>

namespace ubusd {

// Keeps the patterns in a multimap and finds an event's listeners by testing each entry, so the
// same pattern may be stored for several objects.
bool EventPatterns::add(uint32_t object, const std::string &pattern)
{
    if (pattern.empty())
        return false;
    std::string key = pattern;
    const bool prefix = key.back() == '*';
    if (prefix)
        key.pop_back();
    // "net*" is stored as "net" with prefix set and matches "network.up"; "*" leaves an empty key,
    // which every name starts with.
    patterns_.emplace(std::move(key), Pattern{prefix, object});
    return true;
}

void EventPatterns::remove_object(uint32_t object)
{
    for (auto it = patterns_.begin(); it != patterns_.end();) {
        if (it->second.object == object)
            it = patterns_.erase(it);
        else
            ++it;
    }
}

std::vector<uint32_t> EventPatterns::match(const std::string &event) const
{
    std::vector<uint32_t> out;
    for (const auto &[key, p] : patterns_) {
        const bool hit = p.prefix ? event.compare(0, key.size(), key) == 0 : event == key;
        if (hit && std::find(out.begin(), out.end(), p.object) == out.end())
            out.push_back(p.object);
    }
    return out;
}

}  // namespace ubusd
