/*
 * Drives one event loop through its LoopContext: stop and the work guard pass its apart gate, post
 * its whileOpen gate, while run enters the io_service directly.
 */
#include "asio/IoService.h"

#include <utility>

namespace vx::ravlet::asio {

// ---------------------------------------------------------------------------
// IoService

IoService::IoService() : context_(std::make_shared<LoopContext>()) {}

IoService::~IoService() { shutDown(); }

void IoService::run() { context_->get().run(); }

void IoService::stop() {
    context_->apart([this] { context_->get().stop(); });
}

bool IoService::post(const boost::function<void()>& handler) { return context_->post(handler); }

void IoService::shutDown() { context_->end(); }

// ---------------------------------------------------------------------------
// Work

Work::Work(LoopContextPtr context) : context_(std::move(context)) {
    context_->apart([this] { work_.emplace(context_->get()); });
}

Work::~Work() {
    // Reset here, inside the gate: the member's own destruction, after this body, would run
    // outside it.
    context_->apart([this] { work_.reset(); });
}

} // namespace vx::ravlet::asio
