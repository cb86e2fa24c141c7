#pragma once
// Shared ownership of one oSIP message. Copies share the message; only clone()
// makes a deep copy.

#include <cstddef>
#include <memory>
#include <string>

// oSIP's headers define macros with common names (ACCEPT, TIMESTAMP...), so
// they stay out of our headers: the types are declared here, and only the
// .cpp files that call oSIP include it.
struct osip_message;

namespace vx {
namespace ravlet {
namespace net {

class OsipMessagePointer {
public:
    struct osip_message_deleter {
        void operator()(osip_message* message) const;
    };

    OsipMessagePointer() = default;
    /// Takes ownership of message (null allowed).
    explicit OsipMessagePointer(osip_message* message);
    /// Parses text; the pointer stays empty when oSIP rejects it.
    OsipMessagePointer(const char* text, std::size_t length);
    explicit OsipMessagePointer(const std::string& text);

    /// A new empty message; empty when oSIP cannot allocate one.
    static OsipMessagePointer create();

    /// Replaces the held message by text parsed into a fresh one. False on empty
    /// input or text oSIP rejects; the held message is then kept.
    bool parse(const char* text, std::size_t length);

    /// Deep copy; empty when this one is empty or the copy fails.
    OsipMessagePointer clone() const;

    /// A non-null message replaces the held one; null empties the pointer.
    void reset(osip_message* message);

    /// The pointer is shared, not the constness of the message: oSIP's own
    /// serialiser updates its cached text even when the caller only reads.
    osip_message* get() const { return message_.get(); }
    bool isValid() const { return message_ != nullptr; }

private:
    std::shared_ptr<osip_message> message_;
};

/// Initialises oSIP's parser once per process. Runs during static
/// initialisation; calling it again is harmless.
void initialiseSipParser();

} // namespace net
} // namespace ravlet
} // namespace vx
