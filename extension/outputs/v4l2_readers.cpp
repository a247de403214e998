/*
 * Finds which processes hold a device open by comparing the link behind each descriptor in their
 * /proc fd folders with the device path, and turns repeated scans into one debounced reader state.
 * Both findDeviceHolders overloads share the same per-process check and differ only in where the
 * pids come from. ReaderDebounce keeps the first sighting of each holder between scans;
 * nextPromotion() speaks only for the last update().
 */
#include "extension/outputs/v4l2_readers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/io/unique_fd.h"

namespace orvane::outputs {
namespace {

// Keeps the pid and descriptor entries of a /proc listing; ".", ".." and names such as "self" fail
// at their first character.
bool isNumber(const char* name) {
    if (*name == '\0')
        return false;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return false;
    }
    return true;
}

// Whether one of the descriptors in `fdDir` (a /proc/<pid>/fd folder, opened) names `target`.
bool holds(io::UniqueFd fdDir, const std::string& target) {
    DIR* dir = ::fdopendir(fdDir.get());
    if (dir == nullptr) {
        return false;
    }
    // The directory stream owns the descriptor from here on.
    fdDir.release();
    bool found = false;
    std::array<char, 256> link{};
    while (dirent* entry = ::readdir(dir)) {
        if (!isNumber(entry->d_name))
            continue;
        const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, link.data(), link.size());
        // readlinkat() adds no terminator, so the lengths are compared before the bytes:
        // "/dev/video1" (11 bytes) does not match "/dev/video10" (12).
        if (n <= 0 || static_cast<std::size_t>(n) != target.size())
            continue;
        if (std::memcmp(link.data(), target.data(), target.size()) == 0) {
            found = true;
            break;
        }
    }
    ::closedir(dir); // closes fdDir
    return found;
}

bool processHolds(int proc, const char* pidName, const HolderQuery& query) {
    struct stat st {};
    // Checked before opening the fd folder, so other users' processes cost one stat; a process
    // that has ended fails here too.
    if (::fstatat(proc, pidName, &st, 0) != 0 || st.st_uid != query.uid)
        return false;
    const std::string fdPath = std::string(pidName) + "/fd";
    io::UniqueFd fdDir(::openat(proc, fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fdDir && holds(std::move(fdDir), query.devicePath);
}

} // namespace

std::vector<pid_t> findDeviceHolders(const HolderQuery& query, const std::vector<pid_t>& pids) {
    std::vector<pid_t> holders;
    const io::UniqueFd proc(::open(query.procDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc)
        return holders;
    for (pid_t pid : pids) {
        if (pid != query.self && processHolds(proc.get(), std::to_string(pid).c_str(), query))
            holders.push_back(pid);
    }
    std::sort(holders.begin(), holders.end());
    return holders;
}

std::vector<pid_t> findDeviceHolders(const HolderQuery& query) {
    std::vector<pid_t> holders;
    DIR* proc = ::opendir(query.procDir.c_str());
    if (proc == nullptr)
        return holders;
    while (dirent* entry = ::readdir(proc)) {
        if (!isNumber(entry->d_name))
            continue;
        const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        if (pid != query.self && processHolds(::dirfd(proc), entry->d_name, query))
            holders.push_back(pid);
    }
    ::closedir(proc);
    std::sort(holders.begin(), holders.end());
    return holders;
}

bool ReaderDebounce::update(Clock::time_point now, const std::vector<pid_t>& holders) {
    std::map<pid_t, Clock::time_point> seen;
    for (pid_t pid : holders) {
        const auto known = firstSeen_.find(pid);
        // A known holder keeps its first time. A pid missing from one scan is not carried over and
        // starts again from zero if it returns.
        seen.emplace(pid, known != firstSeen_.end() ? known->second : now);
    }
    firstSeen_ = std::move(seen);
    // With a hold time of 1 s, a holder first seen at 10.0 s counts from the first update at 11.0
    // s or later.
    reading_ = std::any_of(firstSeen_.begin(), firstSeen_.end(),
                           [&](const auto& holder) { return now - holder.second >= holdTime_; });
    return reading_;
}

ReaderDebounce::Clock::time_point ReaderDebounce::nextPromotion() const {
    auto next = Clock::time_point::max();
    // Once a reader counts, another holder's promotion would not change the state, so there is
    // nothing to wake for.
    if (reading_)
        return next;
    for (const auto& [pid, since] : firstSeen_)
        next = std::min(next, since + holdTime_);
    return next;
}

} // namespace orvane::outputs
