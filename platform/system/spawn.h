#pragma once
// Starting programs that must outlive the host: each runs in a session of its own, is not our
// child (so it is never left as a zombie and never killed with our process group), and inherits
// no descriptor of ours beyond /dev/null on its standard streams.

#include "platform/base/result.h"

#include <filesystem>
#include <string>
#include <vector>

namespace orvane::system {

// Fails with why `program` could not be started (the exec's error included), in Japanese.
Result<void> spawnDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// Runs `program` to its end with the standard streams on /dev/null; its exit status, or -1.
int runQuietly(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// The path of the running executable.
std::filesystem::path ownExecutable();

// Starts a new instance of the running executable one second from now (the shell waits, so this
// instance has time to quit and free its port and instance socket).
Result<void> relaunchSelf();

} // namespace orvane::system
