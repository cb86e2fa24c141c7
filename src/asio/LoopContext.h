#pragma once

#include <boost/asio/io_service.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace vx::ravlet::asio {

// The boost.asio context of one IoService, kept by every object made on it
// (timers, strands, descriptors, sockets, work guards), each declaring it
// before the boost object it wraps: the context's memory then lasts until the
// last of them is gone, whoever lets go of them and whenever. The loop's end
// (end()) destroys what is still queued or pending in it, so that no
// handler there keeps an object that keeps the context.
//
// Any thread. What hands work to the context or registers with it (a post,
// a wait, a socket operation, opening a socket or taking a descriptor) goes
// through whileOpen, which never overlaps the end and is refused after it:
// a descriptor registered after asio's shutdown could reuse the record of
// one that is still open. Closes, cancels and destruction need no loop and
// are safe after the end; made from another thread than the loop's they
// must not overlap it (as with the destruction of any boost.asio context).
class LoopContext {
public:
    LoopContext() = default;
    LoopContext(const LoopContext&) = delete;
    LoopContext& operator=(const LoopContext&) = delete;

    boost::asio::io_service& get() { return context_; }

    /// Calls `start`, which hands work to the context, unless the loop has
    /// ended: false then, and `start` is not called.
    template <class Start> bool whileOpen(Start&& start) {
        busy_.fetch_add(1);
        struct Leave {
            LoopContext& context;
            ~Leave() { context.leave(); }
        } leave{*this};
        if (ended_.load()) {
            return false;
        }
        start();
        return true;
    }
    /// Queues a copy of `handler` for a loop thread; false once the loop has ended.
    template <class Handler> bool post(Handler&& handler) {
        return whileOpen([&] { context_.post(std::forward<Handler>(handler)); });
    }
    /// Ends the loop for good; no thread may run it any more. Waits for the
    /// whileOpen calls under way, then destroys every handler still queued
    /// and every operation still pending, uncalled: what they hold is let go
    /// here. A second call does nothing.
    void end();

private:
    // execution_context::shutdown, protected there, is what the context's
    // destructor does first; objects made on the context may be destroyed
    // after it, as they are during that destructor.
    class Context : public boost::asio::io_service {
    public:
        using boost::asio::io_service::shutdown;
    };

    void leave();

    Context context_;
    // whileOpen calls under way; the end waits for none to be left.
    std::atomic<int> busy_{0};
    std::atomic<bool> ended_{false};
    std::mutex mutex_;
    std::condition_variable idle_;
};

using LoopContextPtr = std::shared_ptr<LoopContext>;

} // namespace vx::ravlet::asio
