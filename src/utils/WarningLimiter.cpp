#include "utils/WarningLimiter.h"

#include <algorithm>
#include <utility>

namespace vx {
namespace ravlet {
namespace utils {

WarningLimiter::Text::Text(std::string whole, std::string name, std::string withoutName)
    : alone(std::move(whole)), named(std::move(name)), unnamed(std::move(withoutName)) {}

WarningLimiter::Text::Text(std::string whole) : alone(whole), unnamed(std::move(whole)) {}

WarningLimiter::Text::Text(const char* whole) : Text(std::string(whole)) {}

WarningLimiter::WarningLimiter(time_duration interval, std::string counted)
    : interval_(interval), counted_(std::move(counted)) {}

boost::optional<std::string> WarningLimiter::warn(const Text& text, const std::string& cause,
                                                  const time_duration& now) {
    ++total_;
    countCause(cause);
    if (!lastLine_.is_special() && now - lastLine_ < interval_) {
        ++held_;
        heldText_ = text;
        return boost::none;
    }
    lastLine_ = now;
    if (held_ == 0) {
        causes_.clear();
        causesLeft_ = false;
        return text.alone;
    }
    ++held_; // this one too came since the last line
    return line(text);
}

boost::optional<std::string> WarningLimiter::flush(const time_duration& now) {
    if (held_ == 0 || (!lastLine_.is_special() && now - lastLine_ < interval_)) {
        return boost::none;
    }
    lastLine_ = now;
    return line(heldText_);
}

boost::optional<std::string> WarningLimiter::flushHeld() {
    if (held_ == 0) {
        return boost::none;
    }
    return line(heldText_);
}

WarningLimiter::time_duration WarningLimiter::flushDue() const {
    if (held_ == 0) {
        return boost::posix_time::not_a_date_time;
    }
    return lastLine_ + interval_;
}

// The line stands for others' warnings too: it names no one but the cause it
// names as the heaviest, not even the one whose warning came last.
std::string WarningLimiter::line(const Text& text) {
    const Cause* most = certainlyHeaviest();
    const bool namedIsHeaviest = text.named.empty() || (most != nullptr && most->name == text.named);
    // Plain strings: a line may be made when the process is out of
    // descriptors (failed accepts), where a sanitizer's first check of a
    // stream's type, which needs a pipe, cannot be made.
    std::string out = (namedIsHeaviest ? text.alone : text.unnamed) + " (" + std::to_string(held_) + " " + counted_ +
                      " since the last such line";
    if (most != nullptr) {
        if (!most->name.empty()) {
            out += "; most caused by " + most->name;
        }
    } else if (causesLeft_) {
        out += "; spread over many causes";
    } else if (!causes_.empty()) {
        // All counted, and the heaviest tie.
        out += "; no cause brought most";
    }
    out += ")";
    held_ = 0;
    heldText_ = Text(std::string());
    causes_.clear();
    causesLeft_ = false;
    return out;
}

void WarningLimiter::countCause(const std::string& cause) {
    const auto found = std::find_if(causes_.begin(), causes_.end(), [&](const Cause& c) { return c.name == cause; });
    if (found != causes_.end()) {
        ++found->count;
        return;
    }
    if (causes_.size() < MOST_CAUSES) {
        causes_.push_back(Cause{cause, 1, 0});
        return;
    }
    const auto lightest = std::min_element(causes_.begin(), causes_.end(),
                                           [](const Cause& a, const Cause& b) { return a.count < b.count; });
    lightest->name = cause;
    lightest->inherited = lightest->count;
    ++lightest->count;
    causesLeft_ = true;
}

// A cause that left the table brought at most the lightest count, which every
// other cause's count is at least: beating every other count beats it too.
const WarningLimiter::Cause* WarningLimiter::certainlyHeaviest() const {
    const auto most = std::max_element(causes_.begin(), causes_.end(),
                                       [](const Cause& a, const Cause& b) { return a.count < b.count; });
    if (most == causes_.end()) {
        return nullptr;
    }
    const uint64_t certain = most->count - most->inherited;
    for (auto other = causes_.begin(); other != causes_.end(); ++other) {
        if (other != most && other->count >= certain) {
            return nullptr;
        }
    }
    return &*most;
}

} // namespace utils
} // namespace ravlet
} // namespace vx
