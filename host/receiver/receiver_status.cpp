#include "host/receiver/receiver.h"

// Placeholder body until the status texts land.
namespace orvane {
void Receiver::refreshStatus(std::optional<std::int64_t>) { assertMain(); }
} // namespace orvane
