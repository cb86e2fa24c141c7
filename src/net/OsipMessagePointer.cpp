#include "net/OsipMessagePointer.h"

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include <cstdio>
#include <cstdlib>

namespace vx {
namespace ravlet {
namespace net {

namespace {
void discardTrace(const char*, int, osip_trace_level_t, const char*, va_list) {}
} // namespace

void initialiseSipParser() {
    // parser_init builds oSIP's header tables; it must run before any message
    // is parsed and before any thread exists. Its result is of no use to us.
    static const bool initialised = [] {
        parser_init();
        // oSIP's own trace writes to standard output, where the programs print
        // their results; a captured payload that is not SIP would show up there.
        // Without a trace function of its own it prints whatever the levels say.
        osip_trace_initialize_func(TRACE_LEVEL0, &discardTrace);
        for (int level = TRACE_LEVEL0; level < END_TRACE_LEVEL; ++level)
            osip_trace_disable_level(static_cast<osip_trace_level_t>(level));
        return true;
    }();
    (void)initialised;
}

namespace {
// Static initialisation: the tables exist before main and before any thread.
const bool parserInitialised = (initialiseSipParser(), true);
} // namespace

void OsipMessagePointer::osip_message_deleter::operator()(osip_message* message) const {
    if (message != nullptr)
        osip_message_free(message);
}

OsipMessagePointer::OsipMessagePointer(osip_message* message) { reset(message); }

OsipMessagePointer::OsipMessagePointer(const char* text, std::size_t length) { (void)parse(text, length); }

OsipMessagePointer::OsipMessagePointer(const std::string& text) { (void)parse(text.data(), text.size()); }

OsipMessagePointer OsipMessagePointer::create() {
    initialiseSipParser();
    osip_message* message = nullptr;
    if (osip_message_init(&message) != OSIP_SUCCESS)
        return OsipMessagePointer();
    return OsipMessagePointer(message);
}

bool OsipMessagePointer::parse(const char* text, std::size_t length) {
    if (text == nullptr || length == 0)
        return false;
    initialiseSipParser();
    osip_message* message = nullptr;
    if (osip_message_init(&message) != OSIP_SUCCESS) {
        // Only an exhausted allocator gets here; nothing sensible can follow.
        std::fputs("Assertion failed: osip_message_init(&m) == OSIP_SUCCESS\n", stderr);
        std::abort();
    }
    // oSIP reads up to the given length; a terminated copy keeps it from
    // running off the end of a captured payload.
    const std::string copy(text, length);
    if (osip_message_parse(message, copy.c_str(), copy.size()) != OSIP_SUCCESS) {
        osip_message_free(message);
        return false;
    }
    reset(message);
    return true;
}

OsipMessagePointer OsipMessagePointer::clone() const {
    if (!message_)
        return OsipMessagePointer();
    osip_message* copy = nullptr;
    if (osip_message_clone(message_.get(), &copy) != OSIP_SUCCESS) {
        if (copy != nullptr)
            osip_message_free(copy);
        return OsipMessagePointer();
    }
    return OsipMessagePointer(copy);
}

void OsipMessagePointer::reset(osip_message* message) {
    if (message == nullptr)
        message_.reset();
    else
        message_.reset(message, osip_message_deleter());
}

} // namespace net
} // namespace ravlet
} // namespace vx
