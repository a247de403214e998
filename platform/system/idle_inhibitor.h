#pragma once
// The process activity of the host: a logind "idle" inhibitor lock, which keeps the session's
// idle action (automatic suspend) away while the host runs, and leaves display blanking alone.

#include "platform/system/activity.h"

#include <memory>
#include <string>

namespace orvane::system {

// The lock, held until the returned object is destroyed; nullptr where logind does not answer
// (no system bus, no logind, or the call refused).
std::unique_ptr<Activity> beginIdleInhibitor(const std::string& who, const std::string& why);

} // namespace orvane::system
