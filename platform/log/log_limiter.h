#pragma once
// Lines that someone else decides how often we write: refused connections, wrong tokens,
// malformed messages, a sender's status texts. Left alone, one neighbour on the network fills
// the log in a minute and the rotation throws away all earlier history. Per cause, the first
// `burst` lines go out at once, then one per interval (a line not written saves its turn, up to
// `burst`), and the next one that goes out says how many were left out before it. Thread-safe:
// causes are logged from the network threads and the receiver's queue alike.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

class LogLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // An interval of zero lets every line through.
    explicit LogLimiter(std::chrono::steady_clock::duration interval = std::chrono::seconds(1), int burst = 1,
                        Clock now = [] { return std::chrono::steady_clock::now(); });
    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

    // The line to write now for `cause` (a fixed name, never text from a peer: every cause is
    // remembered), or nothing when it is to be left out.
    [[nodiscard]] std::optional<std::string> admit(std::string_view cause, std::string line);

private:
    struct Cause {
        // Turns saved up, in time: a line takes one interval of it.
        std::chrono::steady_clock::duration credit{};
        std::chrono::steady_clock::time_point last;
        std::uint64_t leftOut = 0;
    };

    const std::chrono::steady_clock::duration interval_;
    const std::chrono::steady_clock::duration most_;
    const Clock now_;
    std::mutex mutex_;
    std::map<std::string, Cause, std::less<>> causes_;
};

} // namespace orvane
