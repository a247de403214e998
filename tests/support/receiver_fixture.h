#pragma once
// A receiver whose main thread and queue are pumped by hand and whose current sender lives in
// memory, so every hand-off between the two contexts can be checked step by step.

#include "host/camera/camera_system.h"
#include "host/receiver/receiver.h"
#include "platform/dispatch/manual_executor.h"
#include "support/memory_log.h"
#include "support/memory_sender.h"
#include "support/receiver_probe.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <type_traits>

namespace orvane::test {

class ReceiverFixture : public ::testing::Test {
protected:
    // Hand-offs still waiting hold the receiver, and the receiver holds the executors they wait
    // in: run them, so that the two let go of each other.
    void TearDown() override {
        while (queue->drain() + main->drain() > 0) {
        }
    }

    // `adjust` sets further services.
    void makeReceiver(std::shared_ptr<camera::CameraSystem> camera,
                      const std::function<void(ReceiverServices&)>& adjust = {}) {
        ReceiverServices services;
        services.main = main;
        services.queue = queue;
        services.camera = std::move(camera);
        // Camera calls in place, on the queue the test pumps.
        services.cameraQueue = queue;
        services.log = log.sink();
        if (adjust) {
            adjust(services);
        }
        receiver = std::make_shared<Receiver>(std::move(services));
    }

    // A fresh in-memory sender that reports to the receiver's SenderInput as a transport would.
    std::shared_ptr<MemorySender> makeSender(Sender::Kind kind = Sender::Kind::tablet) {
        return std::make_shared<MemorySender>(kind, queue, receiver->senderInput());
    }

    // Makes a fresh sender the current one, as its transport does once its peer proved the key:
    // the receiver logs it and sends it the first demand.
    std::shared_ptr<MemorySender> connect(Sender::Kind kind = Sender::Kind::tablet) {
        sender = makeSender(kind);
        onQueue([&] { sender->ready(); });
        return sender;
    }

    // The dashboard's preview view appears or goes, as the window reports it; the queue and the
    // main thread then run what that handed on.
    void showPreview(bool visible) {
        main->run([&] { model().setPreviewWindow(visible, &previewView_); });
        queue->drain();
        main->drain();
    }

    // One message from the current sender, as its transport delivers it.
    void deliver(Wire::Kind kind, std::vector<std::uint8_t> payload) {
        onQueue([&] { sender->deliver(kind, std::move(payload)); });
    }

    // The receiver's two halves of state, for reading or arranging what no seam shows, in
    // their own context.
    Receiver::QueueState& q() { return ReceiverProbe::queueState(*receiver); }
    Receiver::MainState& m() { return ReceiverProbe::mainState(*receiver); }
    const SenderHub& senders() { return receiver->senders(); }
    ReceiverModel& model() { return *receiver->model(); }

    // A value read where it lives.
    template <class F>
    auto fromQueue(F&& read) {
        std::remove_cvref_t<decltype(read())> value{};
        queue->run([&] { value = read(); });
        return value;
    }
    template <class F>
    auto fromMain(F&& read) {
        std::remove_cvref_t<decltype(read())> value{};
        main->run([&] { value = read(); });
        return value;
    }

    // Runs `work` on the queue, then everything it handed on to either context.
    void onQueue(const std::function<void()>& work) {
        queue->run(work);
        queue->drain();
        main->drain();
    }

    std::shared_ptr<dispatch::ManualExecutor> main = std::make_shared<dispatch::ManualExecutor>();
    std::shared_ptr<dispatch::ManualExecutor> queue = std::make_shared<dispatch::ManualExecutor>();
    std::shared_ptr<Receiver> receiver;
    std::shared_ptr<MemorySender> sender;
    MemoryLog log;

private:
    int previewView_ = 0;
};

} // namespace orvane::test
