#include "extension/outputs/yuyv_converter.h"

#include <libyuv/convert_from_argb.h>

namespace orvane::outputs {

bool YuyvConverter::convert(const std::uint8_t* bgra, std::size_t stride, std::uint8_t* yuyv) const {
    if (!valid() || stride < static_cast<std::size_t>(width_) * 4)
        return false;
    // libyuv's "ARGB" is B, G, R, A in memory: our BGRA.
    return libyuv::ARGBToYUY2(bgra, static_cast<int>(stride), yuyv, width_ * 2, width_, height_) == 0;
}

} // namespace orvane::outputs
