#include "host/receiver/receiver.h"

// Placeholder bodies until the meter lands.
namespace orvane {
void Receiver::meterTick() { assertQueue(); }
void Receiver::applyMeter(const MeterValues&) { assertMain(); }
} // namespace orvane
