#pragma once
#include <memory>

namespace orvane::surface {
class Surface;
// A decoded 1280 x 720 I420 picture in shared memory. Holders keep it alive (and unwritable by
// the pool) for as long as they hold the reference.
using SurfaceRef = std::shared_ptr<const Surface>;
} // namespace orvane::surface
