/*
 * Writes identifiers or ports as one bracketed, comma-separated line for the logs; the three
 * overloads share one template.
 */
#include "HolePunchIdLists.h"

#include <sstream>

namespace vx::ravlet {

namespace {

template <class Container> std::string formatList(const Container& ids) {
    std::ostringstream out;
    out << "[";
    bool first = true;
    for (const auto& id : ids) {
        // The cast prints every element as a number: ids 7 and 9 give [7,9].
        out << (first ? "" : ",") << static_cast<int64_t>(id);
        first = false;
    }
    out << "]";
    return out.str();
}

} // namespace

std::string formatIdList(const std::set<AgentId>& ids) { return formatList(ids); }
std::string formatIdList(const std::vector<AgentId>& ids) { return formatList(ids); }
std::string formatIdList(const std::vector<uint16_t>& ids) { return formatList(ids); }

} // namespace vx::ravlet
