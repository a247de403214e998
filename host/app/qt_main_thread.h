#pragma once
// The main thread as an executor: work is posted into Qt's event loop on the application's
// thread; timers are QTimers living there.

#include "platform/dispatch/executor.h"

namespace orvane::app {

class QtMainThread final : public dispatch::MainThread {
public:
    // Needs the QCoreApplication to exist.
    QtMainThread();

    void post(std::function<void()> work) override;
    [[nodiscard]] bool isCurrent() const override;
    [[nodiscard]] std::unique_ptr<dispatch::Timer>
    schedule(std::chrono::nanoseconds first, std::chrono::nanoseconds interval, std::function<void()> handler) override;
};

} // namespace orvane::app
