/*
 * Repacks I420 frames into YUYV through libyuv and keeps the last result, so that showing the same
 * serial again costs no conversion.
 */
#include "extension/outputs/yuyv_converter.h"

#include <libyuv/convert_from.h>

namespace orvane::outputs {

bool YuyvConverter::convert(const Frame& frame, std::uint8_t* yuyv) const {
    if (!valid() || frame.i420 == nullptr || frame.stride < static_cast<std::size_t>(width_) || frame.stride % 2 != 0)
        return false;
    return libyuv::I420ToYUY2(frame.i420, static_cast<int>(frame.stride), frame.cb(),
                              static_cast<int>(frame.chromaStride()), frame.cr(),
                              static_cast<int>(frame.chromaStride()), yuyv, width_ * 2, width_, height_) == 0;
}

bool YuyvPicture::show(const Frame& frame) {
    // Serial 0 identifies no picture, so such a frame is converted every time.
    if (held_ && frame.serial != 0 && frame.serial == serial_)
        return true;
    if (!bytes_)
        bytes_ = std::make_unique<std::uint8_t[]>(converter_.outputBytes());
    // A failure clears held_, so the same serial is tried again on the next call.
    held_ = converter_.convert(frame, bytes_.get());
    serial_ = frame.serial;
    if (held_)
        ++conversions_;
    return held_;
}

} // namespace orvane::outputs
