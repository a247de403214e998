#pragma once

namespace orvane::io {

// Raises this process's soft limit of open descriptors to its hard limit. The usual soft limit
// of 1024 is meant for programs that use select(); ours poll, and a burst of connections or
// camera clients must not run out long before the system's real limit. False when it failed.
bool raiseDescriptorLimit();

} // namespace orvane::io
