#pragma once
// A sender in memory, for the receiver's tests: the test delivers its messages and ends it; what
// the receiver sends it is recorded. Like a real transport it reports its end on the input's
// queue, later, once cancelled or closed.

#include "host/receiver/sender.h"
#include "platform/dispatch/executor.h"

#include <memory>
#include <vector>

namespace orvane::test {

class MemorySender final : public Sender, public std::enable_shared_from_this<MemorySender> {
public:
    MemorySender(Kind kind, std::shared_ptr<dispatch::Executor> queue, std::weak_ptr<SenderInput> input)
        : kind_(kind),
          queue_(std::move(queue)),
          input_(std::move(input)) {}

    [[nodiscard]] Kind kind() const override { return kind_; }

    void send(std::vector<std::uint8_t> message) override {
        if (!ended_) {
            sent_.insert(sent_.end(), message.begin(), message.end());
        }
    }

    void sendMicrophoneDemand(bool recording) override {
        if (!ended_) {
            microphoneDemands_.push_back(recording);
        }
    }

    void cancel() override {
        ++cancelCount_;
        end();
    }

    // ---- test side, each call on the input's queue as the sender's transport would ----
    void ready() {
        if (auto input = input_.lock()) {
            input->senderReady(shared_from_this());
        }
    }
    // Delivered even after a cancel: a real transport's last messages can still be on their
    // way then, and the input is the one that must drop them.
    void deliver(Wire::Kind kind, std::vector<std::uint8_t> payload) {
        if (auto input = input_.lock()) {
            input->senderMessage(*this, kind, std::move(payload));
        }
    }
    void deliverLink(SenderLink link) {
        if (auto input = input_.lock()) {
            input->senderLink(*this, link);
        }
    }
    void deliverAudio(audio::AudioPacket packet) {
        if (auto input = input_.lock()) {
            input->senderAudio(*this, std::move(packet));
        }
    }
    // The peer went away, or the sender was cancelled: the end is reported once, later.
    void end() {
        if (ended_) {
            return;
        }
        ended_ = true;
        queue_->post([self = shared_from_this()] {
            if (auto input = self->input_.lock()) {
                input->senderEnded(*self);
            }
        });
    }

    [[nodiscard]] const std::vector<std::uint8_t>& sent() const { return sent_; }
    void clearSent() { sent_.clear(); }
    [[nodiscard]] const std::vector<bool>& microphoneDemands() const { return microphoneDemands_; }
    [[nodiscard]] bool ended() const { return ended_; }
    [[nodiscard]] int cancelCount() const { return cancelCount_; }

private:
    Kind kind_;
    std::shared_ptr<dispatch::Executor> queue_;
    std::weak_ptr<SenderInput> input_;
    std::vector<std::uint8_t> sent_;
    std::vector<bool> microphoneDemands_;
    bool ended_ = false;
    int cancelCount_ = 0;
};

} // namespace orvane::test
