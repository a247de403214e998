/*
 * Keeps posted work in a queue and timers in a map, and runs both only inside drain() and
 * advance(), on the caller's thread. The mutex guards the work queue alone, so post() may come
 * from other threads, while timers, clock and depth belong to the pumping thread. Handles refer
 * back to the executor, which must outlive them.
 */
#include "platform/dispatch/manual_executor.h"

#include <limits>

namespace orvane::dispatch {

class ManualExecutor::Handle final : public Timer {
public:
    Handle(ManualExecutor& owner, std::uint64_t id) : owner_(owner), id_(id) {}
    ~Handle() override { cancel(); }
    // Ids are not reused, so a second cancel finds nothing to erase.
    void cancel() override { owner_.timers_.erase(id_); }

private:
    ManualExecutor& owner_;
    std::uint64_t id_;
};

void ManualExecutor::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
}

std::unique_ptr<Timer> ManualExecutor::schedule(std::chrono::nanoseconds first, std::chrono::nanoseconds interval,
                                                std::function<void()> handler) {
    const auto id = nextTimer_++;
    timers_[id] = Entry{now_ + first, interval, std::move(handler)};
    return std::make_unique<Handle>(*this, id);
}

void ManualExecutor::run(const std::function<void()>& work) {
    ++depth_;
    work();
    --depth_;
}

std::size_t ManualExecutor::drain() {
    std::size_t count = 0;
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (work_.empty()) {
                return count;
            }
            // Taken out under the lock but run without it, so the work can post more.
            next = std::move(work_.front());
            work_.pop_front();
        }
        run(next);
        ++count;
    }
}

void ManualExecutor::advance(std::chrono::nanoseconds by) {
    const auto target = now_ + by;
    drain();
    for (;;) {
        // Searched afresh each round, since handlers may add or cancel timers. On equal deadlines
        // the lower id, scheduled earlier, wins.
        auto due = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->second.deadline <= target && (due == timers_.end() || it->second.deadline < due->second.deadline)) {
                due = it;
            }
        }
        if (due == timers_.end()) {
            break;
        }
        now_ = due->second.deadline;
        // Moved on before the handler runs, as the handler may erase this entry. A timer with
        // first and interval 10, advanced by 25 from 0, fires at 10 and 20 and is left due at 30.
        due->second.deadline += due->second.interval;
        auto handler = due->second.handler; // the handler may cancel its own timer
        run(handler);
        drain();
    }
    now_ = target;
}

std::size_t ManualExecutor::pending() const {
    std::lock_guard lock(mutex_);
    return work_.size();
}

} // namespace orvane::dispatch
