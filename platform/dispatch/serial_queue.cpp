#include "platform/dispatch/serial_queue.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace orvane::dispatch {

namespace {

// Shared between the timer handle and the pending wait, so that a wait completing after the
// handle is gone finds `cancelled` set and does nothing.
struct TimerState {
    explicit TimerState(asio::io_context& context) : timer(context) {}
    asio::steady_timer timer;
    std::chrono::nanoseconds interval{};
    std::function<void()> handler;
    std::atomic<bool> cancelled{false};
};

void arm(const std::shared_ptr<TimerState>& state) {
    state->timer.async_wait([state](const std::error_code& error) {
        if (error || state->cancelled.load()) {
            return;
        }
        state->handler();
        if (state->cancelled.load()) {
            return;
        }
        // Ticks missed while the queue was busy are not made up for: the timer fires once and goes
        // back to its grid, so a stall never turns into a burst of back-to-back ticks.
        auto next = state->timer.expiry() + state->interval;
        const auto now = asio::steady_timer::clock_type::now();
        if (next <= now && state->interval.count() > 0) {
            next += ((now - next) / state->interval + 1) * state->interval;
        }
        state->timer.expires_at(next);
        arm(state);
    });
}

class SteadyTimer final : public Timer {
public:
    SteadyTimer(std::shared_ptr<TimerState> state, std::shared_ptr<asio::io_context> context)
        : state_(std::move(state)),
          context_(std::move(context)) {}
    ~SteadyTimer() override { cancel(); }

    void cancel() override {
        if (state_->cancelled.exchange(true)) {
            return;
        }
        // The asio timer may only be touched on its own thread.
        asio::post(*context_, [state = state_] { state->timer.cancel(); });
    }

private:
    std::shared_ptr<TimerState> state_;
    std::shared_ptr<asio::io_context> context_;
};

} // namespace

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)),
      context_(std::make_shared<asio::io_context>()),
      guard_(asio::make_work_guard(*context_)) {
    thread_ = std::thread([context = context_, name = label_.substr(0, 15)] {
        // Linux thread names hold at most 15 characters.
        pthread_setname_np(pthread_self(), name.c_str());
        context->run();
    });
}

SerialQueue::~SerialQueue() {
    guard_.reset();
    context_->stop();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

void SerialQueue::post(std::function<void()> work) {
    asio::post(*context_, std::move(work));
}

bool SerialQueue::isCurrent() const {
    return std::this_thread::get_id() == thread_.get_id();
}

std::unique_ptr<Timer> SerialQueue::schedule(std::chrono::nanoseconds first, std::chrono::nanoseconds interval,
                                             std::function<void()> handler) {
    auto state = std::make_shared<TimerState>(*context_);
    state->interval = interval;
    state->handler = std::move(handler);
    asio::post(*context_, [state, first] {
        if (state->cancelled.load()) {
            return;
        }
        state->timer.expires_after(first);
        arm(state);
    });
    return std::make_unique<SteadyTimer>(std::move(state), context_);
}

} // namespace orvane::dispatch
