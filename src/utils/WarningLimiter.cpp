#include "utils/WarningLimiter.h"

#include <algorithm>
#include <sstream>

namespace vx {
namespace ravlet {
namespace utils {

WarningLimiter::WarningLimiter(time_duration interval, std::string counted)
    : interval_(interval), counted_(std::move(counted)) {}

boost::optional<std::string> WarningLimiter::warn(const std::string& text, const std::string& cause,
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
        return text;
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

std::string WarningLimiter::line(const std::string& text) {
    std::ostringstream out;
    out << text << " (" << held_ << " " << counted_ << " since the last such line";
    const auto most = std::max_element(causes_.begin(), causes_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    if (most != causes_.end() && !most->first.empty()) {
        out << "; most caused by " << most->first;
    }
    out << ")";
    held_ = 0;
    heldText_.clear();
    heldText_.shrink_to_fit();
    causes_.clear();
    return out.str();
}

void WarningLimiter::countCause(const std::string& cause) {
    const auto found = std::find_if(causes_.begin(), causes_.end(), [&](const auto& c) { return c.first == cause; });
    if (found != causes_.end()) {
        ++found->second;
        return;
    }
    if (causes_.size() < MOST_CAUSES) {
        causes_.emplace_back(cause, 1);
        return;
    }
    const auto lightest = std::min_element(causes_.begin(), causes_.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
    lightest->first = cause;
    ++lightest->second;
}

} // namespace utils
} // namespace ravlet
} // namespace vx
