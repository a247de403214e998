#pragma once
// An in-memory connection for tests: bytes fed by the test in any chunking, exact-size receives
// assembled across chunks as a real transport does, sends recorded. Completions and state
// changes are posted to the executor given to start(), like the real connection's.

#include "platform/net/connection.h"

#include <deque>
#include <mutex>

namespace orvane::test {

class MemoryConnection final : public net::Connection, public std::enable_shared_from_this<MemoryConnection> {
public:
    void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }

    void start(std::shared_ptr<dispatch::Executor> queue) override { queue_ = std::move(queue); }

    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override {
        pending_ = Pending{minimum, maximum, std::move(completion)};
        ++receives_;
        deliver();
    }

    void send(std::vector<std::uint8_t> message) override {
        if (!cancelled_) {
            sent_.insert(sent_.end(), message.begin(), message.end());
        }
    }

    void cancel() override {
        if (cancelled_) {
            return;
        }
        cancelled_ = true;
        ++cancelCount_;
        // A pending read completes with an error once the connection is gone.
        if (pending_) {
            auto completion = std::move(pending_->completion);
            pending_.reset();
            post([completion = std::move(completion)] { completion(std::nullopt, true, std::string("cancelled")); });
        }
        post([self = shared_from_this()] {
            if (self->stateHandler_) {
                self->stateHandler_(State::cancelled, "");
            }
        });
    }

    // ---- test side ----
    void feed(const std::vector<std::uint8_t>& bytes) {
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        deliver();
    }
    void closeFromPeer() {
        peerClosed_ = true;
        deliver();
    }
    void reportState(State state, const std::string& error = "") {
        post([self = shared_from_this(), state, error] {
            if (self->stateHandler_) {
                self->stateHandler_(state, error);
            }
        });
    }

    [[nodiscard]] const std::vector<std::uint8_t>& sent() const { return sent_; }
    void clearSent() { sent_.clear(); }
    [[nodiscard]] bool cancelled() const { return cancelled_; }
    [[nodiscard]] int cancelCount() const { return cancelCount_; }
    [[nodiscard]] int receives() const { return receives_; }
    [[nodiscard]] bool hasPendingReceive() const { return pending_.has_value(); }
    [[nodiscard]] bool hasStateHandler() const { return static_cast<bool>(stateHandler_); }

private:
    struct Pending {
        std::size_t minimum;
        std::size_t maximum;
        ReceiveCompletion completion;
    };

    void post(std::function<void()> work) {
        if (queue_) {
            queue_->post(std::move(work));
        } else {
            work();
        }
    }

    void deliver() {
        if (!pending_ || cancelled_) {
            return;
        }
        if (buffer_.size() >= pending_->minimum) {
            const auto n = std::min(buffer_.size(), pending_->maximum);
            std::vector<std::uint8_t> data(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
            auto completion = std::move(pending_->completion);
            pending_.reset();
            post([completion = std::move(completion), data = std::move(data)]() mutable {
                completion(std::move(data), false, std::nullopt);
            });
        } else if (peerClosed_) {
            // End of stream: whatever is left (possibly nothing) comes with the complete flag.
            std::optional<std::vector<std::uint8_t>> data;
            if (!buffer_.empty()) {
                data.emplace(buffer_.begin(), buffer_.end());
                buffer_.clear();
            }
            auto completion = std::move(pending_->completion);
            pending_.reset();
            post([completion = std::move(completion), data = std::move(data)]() mutable {
                completion(std::move(data), true, std::nullopt);
            });
        }
    }

    std::shared_ptr<dispatch::Executor> queue_;
    StateHandler stateHandler_;
    std::optional<Pending> pending_;
    std::deque<std::uint8_t> buffer_;
    std::vector<std::uint8_t> sent_;
    bool peerClosed_ = false;
    bool cancelled_ = false;
    int cancelCount_ = 0;
    int receives_ = 0;
};

} // namespace orvane::test
