#include "host/receiver/receiver.h"

// Placeholder bodies until the video pipeline lands.
namespace orvane {
void Receiver::applyParameterSets(const std::vector<std::vector<std::uint8_t>>&) { assertQueue(); }
void Receiver::makeDecoder(const std::shared_ptr<const video::FormatDescription>&) { assertQueue(); }
void Receiver::decodeFrame(const std::vector<std::uint8_t>&, bool) { assertQueue(); }
void Receiver::decodedFrame(int, const surface::SurfaceRef&, bool) { assertQueue(); }
void Receiver::routeFrame(const surface::SurfaceRef&, bool) { assertQueue(); }
} // namespace orvane
