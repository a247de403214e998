#pragma once
// Four-point cubic (Catmull-Rom) interpolation, shared by the PCM rate conversion and the playout
// buffer's drift correction. At fraction 0 it returns x0 exactly, so a stream read at its own
// rate passes unchanged.

namespace orvane::audio {

// The value between x0 and x1 at `fraction` (0 to 1), with xm1 before x0 and x2 after x1.
inline float interpolate(float xm1, float x0, float x1, float x2, float fraction) {
    const float c1 = 0.5f * (x1 - xm1);
    const float c2 = xm1 - 2.5f * x0 + 2.0f * x1 - 0.5f * x2;
    const float c3 = 0.5f * (x2 - xm1) + 1.5f * (x0 - x1);
    return ((c3 * fraction + c2) * fraction + c1) * fraction + x0;
}

} // namespace orvane::audio
