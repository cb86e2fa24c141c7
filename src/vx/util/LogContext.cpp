/*
 * Copies the thread's MDC and lends it extra entries for a scope, with the copy taken before the
 * first put.
 */
#include "vx/util/LogContext.h"

#include <log4cxx/helpers/threadspecificdata.h>
#include <log4cxx/mdc.h>

namespace vx {
namespace util {

std::map<std::string, std::string> getMdcSnapshot() {
    std::map<std::string, std::string> snapshot;
    log4cxx::helpers::ThreadSpecificData* data = log4cxx::helpers::ThreadSpecificData::getCurrentData();
    if (data != nullptr) {
        for (const auto& entry : data->getMap()) {
            snapshot.emplace(entry.first, entry.second);
        }
    }
    return snapshot;
}

MdcScope::MdcScope(std::map<std::string, std::string> entries)
    : snapshot_(getMdcSnapshot()), entries_(std::move(entries)) {
    for (const auto& entry : entries_) {
        log4cxx::MDC::put(entry.first, entry.second);
    }
}

MdcScope::~MdcScope() {
    // Removal comes before the restore, so that a key in both maps ends with its outer value: id=1
    // outside, id=2 within, id=1 again.
    for (const auto& entry : entries_) {
        log4cxx::MDC::remove(entry.first);
    }
    for (const auto& entry : snapshot_) {
        log4cxx::MDC::put(entry.first, entry.second);
    }
}

} // namespace util
} // namespace vx
