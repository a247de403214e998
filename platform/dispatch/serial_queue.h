#pragma once
// A serial queue: one named thread running an Asio io_context. Everything posted runs in order,
// one piece at a time. Destruction stops the thread after the piece that is running.

#include "platform/dispatch/executor.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <string>
#include <thread>

namespace orvane::dispatch {

class SerialQueue final : public Executor {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(std::function<void()> work) override;
    [[nodiscard]] bool isCurrent() const override;
    [[nodiscard]] std::unique_ptr<Timer> schedule(std::chrono::nanoseconds first, std::chrono::nanoseconds interval,
                                                  std::function<void()> handler) override;

    [[nodiscard]] const std::string& label() const { return label_; }

    // For Asio objects (sockets, timers) whose handlers must run on this queue.
    [[nodiscard]] asio::io_context& context() { return *context_; }

private:
    std::string label_;
    // Shared with the thread, so that a queue destroyed by work running on it (the last owner
    // let go there) leaves the context alive until that work has returned into it.
    std::shared_ptr<asio::io_context> context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

} // namespace orvane::dispatch
