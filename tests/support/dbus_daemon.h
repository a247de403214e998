#pragma once
// A private D-Bus daemon for one test or suite, so tests never talk to the machine's buses. It
// ends with the object.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/types.h>

namespace orvane::test {

class DbusDaemon {
public:
    DbusDaemon() {
        FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        if (out == nullptr) {
            return;
        }
        char address[512] = {};
        char pid[32] = {};
        if (std::fgets(address, sizeof address, out) != nullptr && std::fgets(pid, sizeof pid, out) != nullptr) {
            address_ = address;
            address_.erase(address_.find_last_not_of('\n') + 1);
            pid_ = static_cast<pid_t>(std::atoi(pid));
        }
        ::pclose(out);
    }
    ~DbusDaemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
        }
    }
    DbusDaemon(const DbusDaemon&) = delete;
    DbusDaemon& operator=(const DbusDaemon&) = delete;

    [[nodiscard]] bool running() const { return pid_ > 0 && !address_.empty(); }
    // The address clients connect to, e.g. for DBUS_SESSION_BUS_ADDRESS.
    [[nodiscard]] const std::string& address() const { return address_; }

private:
    std::string address_;
    pid_t pid_ = 0;
};

} // namespace orvane::test
