#pragma once
// Reading and scoping the calling thread's mapped diagnostic context (MDC).

#include <map>
#include <string>

namespace vx {
namespace util {

/// Copy of the calling thread's MDC; empty when the thread has none yet.
std::map<std::string, std::string> getMdcSnapshot();

/// Puts a set of entries into the calling thread's MDC for the lifetime of
/// the scope. On destruction the scope's keys are removed and the context as
/// it was at construction is put back; keys that other code added meanwhile
/// and that are in neither map stay.
class MdcScope {
public:
    /// Takes the entries by value: a temporary map is moved in, a named one
    /// copied (one constructor, so that a braced list is not ambiguous).
    explicit MdcScope(std::map<std::string, std::string> entries);
    ~MdcScope();

    MdcScope(const MdcScope&) = delete;
    MdcScope& operator=(const MdcScope&) = delete;

private:
    std::map<std::string, std::string> snapshot_;
    std::map<std::string, std::string> entries_;
};

} // namespace util
} // namespace vx
