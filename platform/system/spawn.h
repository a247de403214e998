#pragma once
// Starting programs that must outlive the host: each runs in a session of its own, is not our
// child (so it is never left as a zombie and never killed with our process group), and inherits
// no descriptor of ours beyond /dev/null on its standard streams.

#include "platform/base/result.h"
#include "platform/io/unique_fd.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace orvane::system {

// A program started detached, watched without being its parent: whether it has ended can be
// asked at any time, even after its new parent has reaped it.
class DetachedProcess {
public:
    // `processFd`: a process descriptor of the program (readable once it ends), or none when the
    // process had already ended (`ended`) or the kernel has no process descriptors.
    DetachedProcess(io::UniqueFd processFd, bool ended)
        : processFd_(std::move(processFd)),
          endedBeforeWatched_(ended) {}

    // True once the program has ended; false where the kernel cannot tell.
    [[nodiscard]] bool ended() const;

private:
    io::UniqueFd processFd_;
    bool endedBeforeWatched_;
};

// Fails with why `program` could not be started (the exec's error included), in Japanese.
Result<DetachedProcess> spawnDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// Runs `program` to its end with the standard streams on /dev/null; its exit status, or -1.
int runQuietly(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// The path of the running executable.
std::filesystem::path ownExecutable();

// Starts a new instance of the running executable one second from now (the shell waits, so this
// instance has time to quit and free its port and instance socket).
Result<void> relaunchSelf();

} // namespace orvane::system
