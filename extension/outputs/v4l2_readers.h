#pragma once
// Finding the apps that read a v4l2loopback device on modules that do not report them. Before
// 0.13 (Debian 12 and Ubuntu 24.04 ship 0.12.7) the module raises no event when a reader comes
// or goes, so the only witness is the reader's open file: a process of ours, other than the
// writer, whose /proc/<pid>/fd holds the device.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace orvane::outputs {

struct HolderQuery {
    std::string devicePath; // as the readers' descriptors name it, e.g. "/dev/video0"
    pid_t self = 0;         // the writer: never a reader
    uid_t uid = 0;          // only this user's processes are looked at
    std::string procDir = "/proc";
};

// The processes, in ascending order, that hold `devicePath` open. Processes that end or deny
// access during the scan are skipped. A scan reads every descriptor of every process of the
// user (a few milliseconds on a desktop), so it runs when the device is opened or closed.
std::vector<pid_t> findDeviceHolders(const HolderQuery& query);
// The same, looking only at `pids`: cheap enough to repeat several times a second.
std::vector<pid_t> findDeviceHolders(const HolderQuery& query, const std::vector<pid_t>& pids);

// Turns scans into the reader state that the demand follows. Browsers open every video device
// for a moment just to list it; such a visit must not start the tablet's camera. A holder counts
// once it has held the device for `holdTime`; the state drops as soon as no counted holder is
// left.
class ReaderDebounce {
public:
    using Clock = std::chrono::steady_clock;
    explicit ReaderDebounce(Clock::duration holdTime = std::chrono::seconds(1)) : holdTime_(holdTime) {}

    // Feeds one scan; returns whether some reader counts now.
    bool update(Clock::time_point now, const std::vector<pid_t>& holders);
    // Whether some reader counts, as of the last update.
    bool reading() const { return reading_; }
    // Whether any process holds the device, counted yet or not.
    bool anyHolder() const { return !firstSeen_.empty(); }
    // When the oldest uncounted holder will count; Clock::time_point::max() when none waits.
    Clock::time_point nextPromotion() const;

private:
    Clock::duration holdTime_;
    std::map<pid_t, Clock::time_point> firstSeen_;
    bool reading_ = false;
};

} // namespace orvane::outputs
