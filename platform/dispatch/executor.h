#pragma once
// The two kinds of execution context of the system: serial queues (one thread each, or a
// hand-pumped stand-in in tests) and the main thread. Work crosses between contexts only by
// posting; nothing here blocks the caller.

#include <chrono>
#include <functional>
#include <memory>

namespace orvane::dispatch {

// A repeating timer created by an executor. Its handler runs on that executor. Cancelling (or
// destroying the handle) guarantees that no further run starts.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
};

class Executor {
public:
    virtual ~Executor() = default;

    // Runs `work` later on this executor, after everything posted before it.
    virtual void post(std::function<void()> work) = 0;

    // True while the calling code runs on this executor.
    [[nodiscard]] virtual bool isCurrent() const = 0;

    // First run after `first`, then every `interval`, measured from the previous deadline (not
    // from the end of the previous run), so the rate does not drift.
    [[nodiscard]] virtual std::unique_ptr<Timer>
    schedule(std::chrono::nanoseconds first, std::chrono::nanoseconds interval, std::function<void()> handler) = 0;
};

// The main thread is an executor like any other; the name documents which one a component
// expects. The application posts through Qt, tests pump a ManualExecutor by hand.
using MainThread = Executor;

} // namespace orvane::dispatch
