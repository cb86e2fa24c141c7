#include "asio/LoopContext.h"

namespace vx::ravlet::asio {

void LoopContext::leave() {
    // An end that saw this call under way waits for its last one.
    if (busy_.fetch_sub(1) == 1 && ended_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.notify_all();
    }
}

void LoopContext::end() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (ended_.exchange(true)) {
            return;
        }
        idle_.wait(lock, [this] { return busy_.load() == 0; });
    }
    // Handlers destroyed here may let go of objects made on the context, or
    // post again (refused): no lock is held.
    context_.shutdown();
}

} // namespace vx::ravlet::asio
