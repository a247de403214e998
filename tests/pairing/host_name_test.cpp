/*
 * Looks up the machine's own name: the one Avahi gives over D-Bus comes first, then the first
 * label of the kernel's host name. The fixture starts a dbus-daemon for each of its tests and
 * points DBUS_SYSTEM_BUS_ADDRESS at it, so the lookups connect there. A test that wants Avahi to
 * answer calls runAvahi() first, which serves the name from a thread of its own until stop_ is
 * set.
 */
#include "platform/system/host_name.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

namespace orvane::system {
namespace {

TEST(HostNameTest, FirstLabelStopsAtTheFirstDot) {
    EXPECT_EQ(firstLabel("studio.example.com"), "studio");
    EXPECT_EQ(firstLabel("Studio-Mac"), "Studio-Mac");
    EXPECT_EQ(firstLabel(".hidden"), "");
    EXPECT_EQ(firstLabel(""), "");
}

// A private message bus that stands in for the system bus, so the test decides whether an
// Avahi daemon answers and what it says.
class PrivateSystemBus : public ::testing::Test {
protected:
    void SetUp() override {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The daemon prints its address on descriptor 1, so that becomes the write end of the
        // pipe.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1", nullptr};
        ASSERT_EQ(::posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The parent's copy of the write end is closed by now, so a daemon that quits without
        // printing gives end of file instead of a read that never returns.
        FILE* stream = ::fdopen(out[0], "r");
        char line[1024] = {};
        ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
        std::fclose(stream);
        address_ = line;
        // The line end is not part of the address and would spoil the variable set below.
        while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) {
            address_.pop_back();
        }
        const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (previous != nullptr) {
            previousAddress_ = previous;
        }
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    }

    void TearDown() override {
        // The thread uses the bus and name_, so it is joined before the daemon is stopped and the
        // members go away.
        stopAvahi();
        if (previousAddress_) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previousAddress_->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
        ::kill(daemon_, SIGTERM);
        ::waitpid(daemon_, nullptr, 0);
    }

    // userdata is the pointer registered with the vtable, here the address of name_.
    static int getHostName(sd_bus_message* call, void* userdata, sd_bus_error*) {
        return sd_bus_reply_method_return(call, "s", static_cast<const std::string*>(userdata)->c_str());
    }

    // Owns org.freedesktop.Avahi on the private bus and answers GetHostName with `name`.
    void runAvahi(const std::string& name) {
        // The vtable keeps a pointer to the name, so it must point at the member; the argument may
        // be gone before a call arrives.
        name_ = name;
        sd_bus* bus = nullptr;
        ASSERT_GE(sd_bus_new(&bus), 0);
        ASSERT_GE(sd_bus_set_address(bus, address_.c_str()), 0);
        ASSERT_GE(sd_bus_set_bus_client(bus, 1), 0);
        ASSERT_GE(sd_bus_start(bus), 0);
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("GetHostName", "", "s", getHostName, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END,
        };
        ASSERT_GE(sd_bus_add_object_vtable(bus, nullptr, "/", "org.freedesktop.Avahi.Server", vtable, &name_), 0);
        // The name is claimed once the object is in place, so whoever finds the service can also
        // call it.
        ASSERT_GE(sd_bus_request_name(bus, "org.freedesktop.Avahi", 0), 0);
        // From here on the thread alone uses the connection, and it releases it at the end.
        avahi_ = std::thread([this, bus] {
            while (!stop_) {
                const int processed = sd_bus_process(bus, nullptr);
                if (processed < 0) {
                    break;
                }
                if (processed == 0) {
                    // The wait is 50,000 microseconds, so a set stop_ is noticed after about 50 ms
                    // even on a silent bus.
                    sd_bus_wait(bus, 50'000);
                }
            }
            sd_bus_flush_close_unref(bus);
        });
    }

    void stopAvahi() {
        stop_ = true;
        if (avahi_.joinable()) {
            avahi_.join();
        }
    }

    pid_t daemon_ = -1;
    std::string address_;
    std::optional<std::string> previousAddress_;
    std::string name_;
    std::thread avahi_;
    std::atomic<bool> stop_{false};
};

TEST_F(PrivateSystemBus, TheNameAvahiAnnouncesComesFirst) {
    runAvahi("Studio-Mac");
    EXPECT_EQ(avahiHostName(), "Studio-Mac");
    EXPECT_EQ(localHostName(), "Studio-Mac");
}

TEST_F(PrivateSystemBus, WithoutAvahiTheKernelNamesFirstLabelIsUsed) {
    // The bus itself answers, but nobody owns the Avahi name on it.
    EXPECT_EQ(avahiHostName(), std::nullopt);
    const auto kernel = kernelHostName();
    ASSERT_TRUE(kernel);
    EXPECT_EQ(kernel->find('.'), std::string::npos);
    EXPECT_EQ(localHostName(), kernel);
}

TEST(HostNameWithoutBusTest, AnUnreachableBusFallsBackToTheKernelName) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/orvane-test-bus", 1);
    // Here the connection already fails, since no socket exists at that path.
    EXPECT_EQ(avahiHostName(), std::nullopt);
    EXPECT_EQ(localHostName(), kernelHostName());
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

} // namespace
} // namespace orvane::system
