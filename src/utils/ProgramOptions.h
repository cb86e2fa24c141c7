#pragma once
// A command-line option that counts its occurrences ("-vv" gives 2).

#include <boost/any.hpp>
#include <boost/function.hpp>
#include <boost/program_options/value_semantic.hpp>

#include <cassert>
#include <string>
#include <vector>

namespace vx {
namespace ravlet {
namespace utils {

/// Value semantic of a counting option: takes no token, adds `increment` per
/// occurrence, is `defaultValue` when absent and hands the final count to
/// `notifier`.
template <typename T> class accumulator_type : public boost::program_options::value_semantic {
public:
    explicit accumulator_type(boost::function<void(const T&)> notifier) : notifier(std::move(notifier)) {}

    std::string name() const override { return std::string(); }
    unsigned min_tokens() const override { return 0; }
    unsigned max_tokens() const override { return 0; }
    bool is_composing() const override { return false; }
    bool is_required() const override { return false; }

    void parse(boost::any& value, const std::vector<std::string>& new_tokens, bool) const override {
        assert(new_tokens.empty());
        (void)new_tokens;
        if (value.empty()) {
            value = T(0);
        }
        boost::any_cast<T&>(value) += increment;
    }

    bool apply_default(boost::any& value) const override {
        value = defaultValue;
        return true;
    }

    void notify(const boost::any& value) const override {
        const T& count = boost::any_cast<const T&>(value);
        if (notifier) {
            notifier(count);
        }
    }

    boost::function<void(const T&)> notifier;
    T increment = T(1);
    T defaultValue = T(0);
};

/// A new counting option semantic that stores its count into `*store` when
/// the variables map is notified. boost.program_options takes ownership when
/// it is added to an options description.
accumulator_type<int>* accumulator(int* store);

} // namespace utils
} // namespace ravlet
} // namespace vx
