#include "platform/dispatch/manual_executor.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/dispatch/subject.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <condition_variable>
#include <future>
#include <numeric>
#include <mutex>

namespace orvane::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueueTest, RunsWorkInOrderOnItsOwnNamedThread) {
    SerialQueue queue("pellix.mac");
    std::vector<int> order;
    std::promise<std::string> name;
    for (int i = 0; i < 100; ++i) {
        queue.post([&order, i] { order.push_back(i); });
    }
    queue.post([&] {
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        EXPECT_TRUE(queue.isCurrent());
        name.set_value(buffer);
    });
    EXPECT_EQ(name.get_future().get(), "pellix.mac");
    EXPECT_FALSE(queue.isCurrent());
    std::vector<int> expected(100);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
}

TEST(SerialQueueTest, LongLabelsAreCutToTheKernelLimit) {
    SerialQueue queue("pellix.extension.announce");
    std::promise<std::string> name;
    queue.post([&] {
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name.set_value(buffer);
    });
    EXPECT_EQ(name.get_future().get(), "pellix.extensio");
}

TEST(SerialQueueTest, TimerRepeatsOnTheQueueUntilCancelled) {
    SerialQueue queue("pellix.timer");
    std::mutex mutex;
    std::condition_variable changed;
    int ticks = 0;
    bool offQueue = false;
    auto timer = queue.schedule(1ms, 2ms, [&] {
        std::lock_guard lock(mutex);
        offQueue |= !queue.isCurrent();
        ++ticks;
        changed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return ticks >= 5; }));
    }
    timer->cancel();
    // Anything already running finishes; after a round trip through the queue nothing fires.
    std::promise<void> flushed;
    queue.post([&] { flushed.set_value(); });
    flushed.get_future().wait();
    int after = 0;
    {
        std::lock_guard lock(mutex);
        after = ticks;
    }
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(ticks, after);
    EXPECT_FALSE(offQueue);
}

TEST(SerialQueueTest, ATimerThatMissedTicksFiresOnceAndKeepsItsGrid) {
    SerialQueue queue("test.stall");
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    std::vector<Clock::time_point> fired;
    auto timer = queue.schedule(0ms, 10ms, [&] {
        std::lock_guard lock(mutex);
        fired.push_back(Clock::now());
    });
    std::promise<Clock::time_point> stallEnded;
    queue.post([&] {
        std::this_thread::sleep_for(300ms); // about 30 ticks missed
        stallEnded.set_value(Clock::now());
    });
    const auto resumed = stallEnded.get_future().get();
    // Three ticks after the stall (the limit only ends a timer that stopped for good).
    const auto ticksSince = [&](Clock::time_point from) {
        return std::count_if(fired.begin(), fired.end(), [&](Clock::time_point t) { return t >= from; });
    };
    const auto deadline = Clock::now() + 30s;
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (ticksSince(resumed) >= 3) {
                break;
            }
        }
        ASSERT_LT(Clock::now(), deadline) << "the timer stopped after the stall";
        std::this_thread::sleep_for(5ms);
    }
    timer.reset();
    std::lock_guard lock(mutex);
    // One tick for all that were missed, then one a grid point: never more than the grid has
    // points, however late a busy machine runs each. Made-up ticks would come back to back.
    const auto after = ticksSince(resumed);
    const auto gridPoints = (fired.back() - resumed) / 10ms;
    EXPECT_LE(after, gridPoints + 2) << "missed ticks came back to back";
}

TEST(SerialQueueTest, DestroyingTheTimerHandleStopsItEvenBeforeTheFirstTick) {
    SerialQueue queue("pellix.timer");
    std::atomic<int> ticks{0};
    {
        auto timer = queue.schedule(5ms, 5ms, [&] { ++ticks; });
    }
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ticks.load(), 0);
}

TEST(SerialQueueTest, TheLastOwnerMayLetGoFromWorkRunningOnTheQueue) {
    auto queue = std::make_shared<SerialQueue>("pellix.owner");
    // The reference travels to the queue only after post() has returned: whoever posts still
    // owns the queue while posting.
    std::mutex mutex;
    std::condition_variable handedOver;
    std::shared_ptr<SerialQueue> slot;
    std::promise<void> done;
    queue->post([&] {
        std::shared_ptr<SerialQueue> last;
        {
            std::unique_lock lock(mutex);
            handedOver.wait(lock, [&] { return slot != nullptr; });
            last = std::move(slot);
        }
        last.reset(); // the last owner: destroys the queue from its own thread
        done.set_value();
    });
    {
        std::lock_guard lock(mutex);
        slot = std::move(queue);
    }
    handedOver.notify_one();
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    std::this_thread::sleep_for(10ms); // the detached thread unwinds; sanitizers report any use after free
}

TEST(ManualExecutorTest, TimersFireAtTheirDeadlinesInVirtualTime) {
    ManualExecutor executor;
    std::vector<std::string> events;
    auto a = executor.schedule(1s, 1s, [&] { events.push_back("a@" + std::to_string(executor.now() / 1ms)); });
    auto b = executor.schedule(1500ms, 10s, [&] {
        events.push_back("b@" + std::to_string(executor.now() / 1ms));
        executor.post([&] { events.push_back("posted"); });
    });
    executor.advance(999ms);
    EXPECT_TRUE(events.empty());
    executor.advance(2001ms);
    EXPECT_EQ(events, (std::vector<std::string>{"a@1000", "b@1500", "posted", "a@2000", "a@3000"}));
    a.reset();
    executor.advance(5s);
    EXPECT_EQ(events.size(), 5u);
}

TEST(SubjectTest, SubscribersSeeValuesInOrderUntilCancelled) {
    Subject<int> subject;
    std::vector<int> seen;
    auto first = subject.subscribe([&](int v) { seen.push_back(v); });
    Subject<int>::Subscription second;
    second = subject.subscribe([&](int v) {
        seen.push_back(v * 10);
        second.cancel(); // cancelling itself from inside the callback is allowed
    });
    subject.send(1);
    subject.send(2);
    first.cancel();
    subject.send(3);
    EXPECT_EQ(seen, (std::vector<int>{1, 10, 2}));
    EXPECT_EQ(subject.subscriberCount(), 0u);
}

} // namespace
} // namespace orvane::dispatch
