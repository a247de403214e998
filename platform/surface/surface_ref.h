#pragma once
#include <memory>

namespace orvane::surface {
class Surface;
// A decoded 1280 x 720 BGRA picture in shared memory. Holders keep it alive (and unwritable by
// the pool) for as long as they hold the reference.
using SurfaceRef = std::shared_ptr<const Surface>;
} // namespace orvane::surface
