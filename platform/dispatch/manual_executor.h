#pragma once
// An executor that runs nothing by itself: tests pump it, and move its clock by hand, so every
// hand-off and every timer tick happens exactly when the test says.

#include "platform/dispatch/executor.h"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

namespace orvane::dispatch {

class ManualExecutor final : public Executor {
public:
    void post(std::function<void()> work) override;
    [[nodiscard]] bool isCurrent() const override { return depth_ > 0; }
    [[nodiscard]] std::unique_ptr<Timer> schedule(std::chrono::nanoseconds first, std::chrono::nanoseconds interval,
                                                  std::function<void()> handler) override;

    // Runs `work` now, as if on this executor.
    void run(const std::function<void()>& work);

    // Runs posted work until none is left (including work posted meanwhile). Returns the count.
    std::size_t drain();

    // Moves the virtual clock forward, firing due timers in deadline order and draining posted
    // work after each firing.
    void advance(std::chrono::nanoseconds by);

    [[nodiscard]] std::size_t pending() const;
    [[nodiscard]] std::size_t activeTimers() const { return timers_.size(); }
    [[nodiscard]] std::chrono::nanoseconds now() const { return now_; }

private:
    struct Entry {
        std::chrono::nanoseconds deadline;
        std::chrono::nanoseconds interval;
        std::function<void()> handler;
    };
    class Handle;

    mutable std::mutex mutex_;
    std::deque<std::function<void()>> work_;
    std::map<std::uint64_t, Entry> timers_;
    std::uint64_t nextTimer_ = 1;
    std::chrono::nanoseconds now_{0};
    int depth_ = 0;
};

} // namespace orvane::dispatch
