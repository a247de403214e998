#pragma once
// A receiver whose main thread and queue are pumped by hand and whose current connection lives
// in memory, so every hand-off between the two contexts can be checked step by step.

#include "host/camera/camera_system.h"
#include "host/receiver/receiver.h"
#include "platform/dispatch/manual_executor.h"
#include "support/memory_connection.h"
#include "support/memory_log.h"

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

    void makeReceiver(std::shared_ptr<camera::CameraSystem> camera) {
        ReceiverServices services;
        services.main = main;
        services.queue = queue;
        services.camera = std::move(camera);
        // Camera calls in place, on the queue the test pumps.
        services.cameraQueue = queue;
        services.log = log.sink();
        receiver = std::make_shared<Receiver>(std::move(services));
    }

    // Makes a fresh in-memory connection the current one, as the connection lifecycle does once
    // a peer is ready; the demand starts unsent.
    void connect() {
        connection = std::make_shared<MemoryConnection>();
        connection->start(queue);
        onQueue([&] {
            auto& state = receiver->queueState();
            state.conn = connection;
            state.demand.reset();
        });
    }

    // The receiver's two halves of state, for reading or arranging them in their own context.
    Receiver::QueueState& q() { return receiver->queueState(); }
    Receiver::MainState& m() { return receiver->mainState(); }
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
    std::shared_ptr<MemoryConnection> connection;
    MemoryLog log;
};

} // namespace orvane::test
