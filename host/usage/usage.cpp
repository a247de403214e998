#include "host/usage/usage.h"

#include "platform/defaults/store.h"

// Placeholder until the usage store lands.
namespace orvane::usage {
Usage loadUsage(const defaults::Store&) { return {}; }
} // namespace orvane::usage
