/*
 * Runs work and timers on the application's thread through Qt's event queue. A scheduled timer has
 * two halves, a handle for the caller and a QTimer made by posted work, joined by a shared state
 * that lives as long as either needs it. Cancelling sets a flag at once and posts the stop, so the
 * QTimer is touched only on its own thread.
 */
#include "host/app/qt_main_thread.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cassert>

namespace orvane::app {

namespace {

// Shared between the handle (any thread) and the QTimer (main thread only).
struct TimerState {
    std::atomic<bool> cancelled{false};
    std::function<void()> handler;
    // Null until the posted creation has run, and again once the QTimer is deleted.
    QPointer<QTimer> timer;
};

class QtTimer final : public dispatch::Timer {
public:
    explicit QtTimer(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}
    // Dropping the handle ends the timer, so the caller must keep it for as long as it wants
    // ticks.
    ~QtTimer() override { cancel(); }
    QtTimer(const QtTimer&) = delete;
    QtTimer& operator=(const QtTimer&) = delete;

    void cancel() override {
        if (state_->cancelled.exchange(true)) {
            return;
        }
        // The QTimer belongs to the main thread; stop it there.
        QMetaObject::invokeMethod(
            qApp,
            [state = state_] {
            if (state->timer) {
                state->timer->stop();
                state->timer->deleteLater();
            }
            },
            Qt::QueuedConnection);
    }

private:
    std::shared_ptr<TimerState> state_;
};

int milliseconds(std::chrono::nanoseconds value) {
    // Rounds toward zero: 1.9 ms becomes 1.
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(value).count());
}

} // namespace

QtMainThread::QtMainThread() {
    assert(QCoreApplication::instance() != nullptr);
}

void QtMainThread::post(std::function<void()> work) {
    QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
}

bool QtMainThread::isCurrent() const {
    return qApp != nullptr && QThread::currentThread() == qApp->thread();
}

std::unique_ptr<dispatch::Timer> QtMainThread::schedule(std::chrono::nanoseconds first,
                                                        std::chrono::nanoseconds interval,
                                                        std::function<void()> handler) {
    auto state = std::make_shared<TimerState>();
    state->handler = std::move(handler);
    const int firstMs = milliseconds(first);
    const int intervalMs = milliseconds(interval);
    post([state, firstMs, intervalMs] {
        // Cancelled before this ran: no QTimer is made, and the stop that cancel() posted finds a
        // null pointer.
        if (state->cancelled) {
            return;
        }
        auto* timer = new QTimer(qApp);
        timer->setTimerType(Qt::PreciseTimer);
        state->timer = timer;
        QObject::connect(timer, &QTimer::timeout, timer, [state, timer, intervalMs] {
            // The first timeout comes after firstMs and switches to the steady interval: with
            // first 0 and interval 1 s, ticks come at about 0, 1 and 2 s.
            if (timer->interval() != intervalMs) {
                timer->setInterval(intervalMs);
            }
            // A timeout can still arrive between the setting of the flag and the posted stop.
            if (!state->cancelled) {
                state->handler();
            }
        });
        timer->start(firstMs);
    });
    return std::make_unique<QtTimer>(std::move(state));
}

} // namespace orvane::app
