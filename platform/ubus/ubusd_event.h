// Event patterns of the bus daemon: which listener objects want which events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ubusd {

class EventPatterns {
public:
    // Registers a pattern for a listener object.  A trailing '*' makes it
    // match every event whose name starts with the rest ("*" matches all);
    // otherwise the name must be equal.  False for an empty pattern.
    bool add(uint32_t object, const std::string &pattern);
    // Forgets every pattern of an object.
    void remove_object(uint32_t object);
    // The listeners of an event, each once even when several of its
    // patterns match, in the order of their first matching pattern.
    std::vector<uint32_t> match(const std::string &event) const;
    size_t size() const { return patterns_.size(); }

private:
    struct Pattern {
        bool prefix;
        uint32_t object;
    };
    // Sorted by the pattern text (without its '*'), as the listing is walked.
    std::multimap<std::string, Pattern> patterns_;
};

}  // namespace ubusd
