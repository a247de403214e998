#include "host/receiver/receiver.h"

// Placeholder body until the start step lands.
namespace orvane {
void Receiver::start() { assertMain(); }
} // namespace orvane
