#include "asio/LoopContext.h"

#include <algorithm>

namespace vx::ravlet::asio {

namespace {

// The contexts whose gate the calling thread is inside, innermost last: a
// call nested in one of them is already counted, and must neither wait for
// an end that waits for it nor be counted twice.
thread_local std::vector<const LoopContext*> insideOnThisThread;

bool isInside(const LoopContext* context) {
    return std::find(insideOnThisThread.begin(), insideOnThisThread.end(), context) != insideOnThisThread.end();
}

} // namespace

LoopContext::Entry LoopContext::enter(bool open) {
    if (isInside(this)) {
        // The end, if begun, waits for this thread's outer call.
        return open && ended_.load() ? Entry::REFUSED : Entry::UNCOUNTED;
    }
    if (!open && shutDown_.load()) {
        return Entry::UNCOUNTED; // the end is complete: nothing left to overlap
    }
    // Counted before the end is looked at, and the end sets ended_ before it
    // counts: one of the two always sees the other.
    busy_.fetch_add(1);
    if (!ended_.load()) {
        insideOnThisThread.push_back(this);
        return Entry::COUNTED;
    }
    // The end has begun.
    if (busy_.fetch_sub(1) == 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }
    if (open) {
        return Entry::REFUSED;
    }
    if (parkingHere()) {
        return Entry::UNCOUNTED; // the end's own thread, inside asio's shutdown
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return shutDown_.load(); });
    return Entry::UNCOUNTED;
}

void LoopContext::leave() {
    insideOnThisThread.erase(std::find(insideOnThisThread.begin(), insideOnThisThread.end(), this));
    // An end that saw this call under way waits for its last one.
    if (busy_.fetch_sub(1) == 1 && ended_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }
}

void LoopContext::park(std::shared_ptr<void> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    parked_.push_back(std::move(handler));
}

void LoopContext::end() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (ended_.exchange(true)) {
            // What the first end lets go of may end the loop again, on its thread.
            if (endingThread_ != std::this_thread::get_id()) {
                changed_.wait(lock, [this] { return complete_; });
            }
            return;
        }
        endingThread_ = std::this_thread::get_id();
        // A thread that ends the loop from inside one of its calls waits for the others only.
        const int own = isInside(this) ? 1 : 0;
        changed_.wait(lock, [this, own] { return busy_.load() == own; });
        parkingThread_.store(std::this_thread::get_id());
    }
    // No other thread touches the context now. The handlers and operations
    // destroyed here are parked, not let go: no code of theirs runs inside.
    context_.shutdown();
    std::vector<std::shared_ptr<void>> parked;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        parkingThread_.store(std::thread::id());
        shutDown_.store(true);
        parked.swap(parked_);
    }
    changed_.notify_all();
    // Let go with no lock held: what they hold may close, cancel or destroy
    // objects made on the context (which run at once now), or post (refused).
    parked.clear();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        complete_ = true;
    }
    changed_.notify_all();
}

} // namespace vx::ravlet::asio
