#pragma once

#include <boost/asio/io_service.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vx::ravlet::asio {

// The boost.asio context of one IoService, kept by every object made on it
// (timers, strands, descriptors, sockets, work guards), each declaring it
// before the boost object it wraps: the context's memory then lasts until the
// last of them is gone, whoever lets go of them and whenever. The loop's end
// (end()) destroys what is still queued or pending in it, so that no
// handler there keeps an object that keeps the context.
//
// Any thread may touch an object made on the context at any moment, also
// while the loop ends: boost.asio frees its reactor's records and timer
// queues at the end, which no close, cancel, destruction or new operation
// may overlap. So every touch of a boost object goes through one of two
// gates, which never overlap the end:
// - whileOpen, for what hands work to the context or registers with it (a
//   post, a wait, a socket operation, opening a socket, taking a descriptor):
//   refused, without waiting, once the end has begun. A descriptor
//   registered after asio's shutdown could reuse the record of one that is
//   still open.
// - apart, for what needs no loop (making a boost object, a close, a cancel,
//   a destruction): waits while the end is under way, and runs freely after.
// Neither may be held while waiting for another thread that is in one.
//
// Two threads may also touch one object at once (a host's close, cancel or
// destruction while a loop thread starts an operation on it). The kinds that
// hand asio work (sockets, stream descriptors, timers) serialise that with a
// lock of their own, taken before the gate: a thread that holds it may wait
// in apart for an end under way, and the end never waits for a thread that
// waits for the lock, as the end begins once no thread runs the loop (only a
// loop thread takes such a lock inside a gate, a strand's). A TLS socket's
// steps take its TLS stream's lock so too (TlsStream.h). Operations start
// through startUnder, which lets go of a handler it does not hand over (one
// the end refuses) only after the lock: the handler may hold what closes
// that very object.
//
// What the end destroys unrun (handlers, pending operations) is wrapped by
// parked(): it is not destroyed inside asio's shutdown, where another
// thread's destruction of the same kind of object would have to wait for it,
// but set aside and let go once the end is complete, on the ending thread.
class LoopContext {
public:
    LoopContext() = default;
    LoopContext(const LoopContext&) = delete;
    LoopContext& operator=(const LoopContext&) = delete;

    boost::asio::io_service& get() { return context_; }

    /// Calls `start`, which hands work to the context, unless the loop's end
    /// has begun: false then, at once, and `start` is not called.
    template <class Start> bool whileOpen(Start&& start) {
        const Entry entry = enter(true);
        if (entry == Entry::REFUSED) {
            return false;
        }
        Leave leave{*this, entry == Entry::COUNTED};
        start();
        return true;
    }
    /// Calls `fn`, which touches a boost object of the context without
    /// handing it work, never while the loop ends: an end under way is waited
    /// for. Once the end is complete, `fn` runs at once.
    template <class Fn> void apart(Fn&& fn) {
        const Entry entry = enter(false);
        Leave leave{*this, entry == Entry::COUNTED};
        fn();
    }
    /// Queues a copy of `handler` for a loop thread; false once the loop's end has begun.
    template <class Handler> bool post(Handler&& handler) {
        return whileOpen([&] { context_.post(parked(std::forward<Handler>(handler))); });
    }

    /// A handler to hand to the context (a wait's, an operation's, a post's):
    /// called as `handler` would be; destroyed unrun by the end, it is let
    /// go after asio's shutdown, not inside it.
    template <class Handler> class Parked {
    public:
        Parked(LoopContext* context, Handler handler) : context_(context), handler_(std::move(handler)) {}
        Parked(const Parked&) = default;
        Parked(Parked&& other) noexcept(std::is_nothrow_move_constructible<Handler>::value)
            : context_(other.context_), handler_(std::move(other.handler_)) {
            other.handler_.reset();
        }
        Parked& operator=(const Parked&) = delete;
        Parked& operator=(Parked&&) = delete;
        ~Parked() {
            if (handler_ && context_->parkingHere()) {
                context_->park(std::make_shared<Handler>(std::move(*handler_)));
            }
        }
        // Const too: a strand calls the handler it binds as a const object.
        template <class... Args> void operator()(Args&&... args) const { (*handler_)(std::forward<Args>(args)...); }

    private:
        LoopContext* context_;
        mutable std::optional<Handler> handler_;
    };
    template <class Handler> Parked<std::decay_t<Handler>> parked(Handler&& handler) {
        return Parked<std::decay_t<Handler>>(this, std::forward<Handler>(handler));
    }

    /// A handler on its way to the context, for the `start` of startUnder,
    /// which hands it over at most once; what it leaves is let go after the
    /// object's lock.
    template <class Handler> class Handover {
    public:
        Handover(const Handover&) = delete;
        Handover& operator=(const Handover&) = delete;
        /// For an operation of the context: the handler, parked.
        Parked<Handler> parked() {
            Parked<Handler> taken(&context_, std::move(*handler_));
            handler_.reset();
            return taken;
        }
        /// For an object that keeps the handler itself, in `slot`; what
        /// `slot` held is let go after the lock, as a handler not handed over.
        void keepIn(Handler& slot) {
            using std::swap;
            swap(slot, *handler_);
        }
        /// Completes at once: a loop thread calls the handler with `args`.
        template <class... Args> void complete(Args... args) {
            context_.context_.post([handler = parked(), args...] { handler(args...); });
        }

    private:
        friend class LoopContext;
        Handover(LoopContext& context, std::optional<Handler>& handler) : context_(context), handler_(handler) {}

        LoopContext& context_;
        std::optional<Handler>& handler_;
    };
    /// Starts an operation of an object whose own lock, `mutex`, serialises
    /// its starts with its close, cancel and destruction: takes the lock,
    /// then the gate (whileOpen), and unless the end has begun calls `start`
    /// with a Handover of `handler`. A handler that is not handed over
    /// (refused by the end, not needed, or `start` threw) is let go after
    /// the lock, on this thread: what it holds may close, cancel or let go
    /// of that very object. False once the end has begun.
    template <class Handler, class Start> bool startUnder(std::mutex& mutex, Handler&& handler, Start&& start) {
        // Declared before the lock: let go after it.
        std::optional<std::decay_t<Handler>> kept(std::in_place, std::forward<Handler>(handler));
        std::lock_guard<std::mutex> lock(mutex);
        Handover<std::decay_t<Handler>> handover(*this, kept);
        return whileOpen([&] { start(handover); });
    }

    /// Ends the loop for good; no thread may run it any more. Refuses new
    /// work from here on, waits for the whileOpen and apart calls under way,
    /// then destroys every handler still queued and every operation still
    /// pending, uncalled: what they hold is let go here, on this thread, once
    /// the apart calls that waited meanwhile may run. A later call waits
    /// until the first one is done.
    void end();
    /// Whether end() has begun.
    bool hasEnded() const { return ended_.load(); }

private:
    // execution_context::shutdown, protected there, is what the context's
    // destructor does first; objects made on the context may be destroyed
    // after it, as they are during that destructor.
    class Context : public boost::asio::io_service {
    public:
        using boost::asio::io_service::shutdown;
    };

    enum class Entry {
        COUNTED,   // counted among the calls under way: the end waits for it
        UNCOUNTED, // nested in one of this thread's, or after the end
        REFUSED,   // whileOpen once the end has begun
    };
    struct Leave {
        LoopContext& context;
        bool counted;
        ~Leave() {
            if (counted) {
                context.leave();
            }
        }
    };

    Entry enter(bool open);
    void leave();
    bool parkingHere() const { return parkingThread_.load() == std::this_thread::get_id(); }
    void park(std::shared_ptr<void> handler);

    Context context_;
    // Calls under way, one per thread however deep; the end waits for none to be left.
    std::atomic<int> busy_{0};
    // The end has begun; it is complete once shutDown_ is set too.
    std::atomic<bool> ended_{false};
    std::atomic<bool> shutDown_{false};
    // The thread inside asio's shutdown, while it is.
    std::atomic<std::thread::id> parkingThread_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    // The thread of the first end, and whether it is done (mutex_).
    std::thread::id endingThread_;
    bool complete_ = false;
    // Set aside during the shutdown (mutex_); let go after it.
    std::vector<std::shared_ptr<void>> parked_;
};

using LoopContextPtr = std::shared_ptr<LoopContext>;

} // namespace vx::ravlet::asio
