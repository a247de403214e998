// The process activity against a real D-Bus daemon: a stand-in logind on a private system bus
// records the Inhibit call and hands out the lock descriptor, whose closing ends the lock.

#include "platform/system/idle_inhibitor.h"
#include "tests/support/dbus_daemon.h"
#include "tests/support/temp_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <mutex>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>

namespace orvane::system {
namespace {

struct InhibitCall {
    std::string what, who, why, mode;
};

// org.freedesktop.login1.Manager.Inhibit, served on its own thread.
class FakeLogind {
public:
    explicit FakeLogind(const std::string& address) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        if (sd_bus_start(bus_) < 0 || sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0 ||
            sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     kVtable, this) < 0) {
            ready_ = false;
        }
        thread_ = std::thread([this] {
            while (!stop_) {
                while (sd_bus_process(bus_, nullptr) > 0) {
                }
                sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~FakeLogind() {
        stop_ = true;
        thread_.join();
        sd_bus_flush_close_unref(bus_);
        if (lockEnd_ >= 0) {
            ::close(lockEnd_);
        }
    }

    bool ready() const { return ready_; }
    std::optional<InhibitCall> call() {
        std::lock_guard lock(mutex_);
        return call_;
    }
    // True once every copy of the lock descriptor handed out is closed.
    bool released() {
        std::lock_guard lock(mutex_);
        pollfd p{lockEnd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
    }

private:
    static int inhibit(sd_bus_message* message, void* data, sd_bus_error*) {
        auto* self = static_cast<FakeLogind*>(data);
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        if (sd_bus_message_read(message, "ssss", &what, &who, &why, &mode) < 0) {
            return -EINVAL;
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return -errno;
        }
        {
            std::lock_guard lock(self->mutex_);
            self->call_ = InhibitCall{what, who, why, mode};
            self->lockEnd_ = ends[0];
        }
        const int result = sd_bus_reply_method_return(message, "h", ends[1]);
        ::close(ends[1]); // the reply carries its own copy
        return result;
    }

    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    sd_bus* bus_ = nullptr;
    bool ready_ = true;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::optional<InhibitCall> call_;
    int lockEnd_ = -1;
};

class IdleInhibitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.running());
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

    test::DbusDaemon bus_;
};

TEST_F(IdleInhibitorTest, HoldsAnIdleLockUntilDestroyed) {
    FakeLogind logind(bus_.address());
    ASSERT_TRUE(logind.ready());
    auto activity = beginIdleInhibitor("Orvane", "iPadのカメラを受け取っています");
    ASSERT_NE(activity, nullptr);
    const auto call = logind.call();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->what, "idle");
    EXPECT_EQ(call->who, "Orvane");
    EXPECT_EQ(call->why, "iPadのカメラを受け取っています");
    EXPECT_EQ(call->mode, "block");
    EXPECT_FALSE(logind.released());
    activity.reset();
    // The stand-in's own copy goes once its reply is freed on its thread; wait for that.
    for (int i = 0; i < 250 && !logind.released(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(logind.released());
}

TEST_F(IdleInhibitorTest, NothingWhereLogindDoesNotAnswer) {
    // A bus without logind, then no bus at all.
    EXPECT_EQ(beginIdleInhibitor("Orvane", "x"), nullptr);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    EXPECT_EQ(beginIdleInhibitor("Orvane", "x"), nullptr);
}

} // namespace
} // namespace orvane::system
