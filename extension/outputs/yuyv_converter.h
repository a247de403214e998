#pragma once

#include "extension/outputs/frame_output.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace orvane::outputs {

// The camera's I420 to packed YUYV 4:2:2, same size: the samples as they are, each chroma row
// used for the two luma rows it covers. Both are BT.601 in limited range, what V4L2 consumers
// assume for YUYV, so nothing is computed: libyuv's SIMD rows only repack.
class YuyvConverter {
public:
    YuyvConverter(int width, int height) : width_(width), height_(height) {}

    bool valid() const { return width_ > 0 && height_ > 0 && width_ % 2 == 0 && height_ % 2 == 0; }
    std::size_t outputBytes() const { return static_cast<std::size_t>(width_) * 2 * static_cast<std::size_t>(height_); }

    // `yuyv` receives outputBytes() bytes, rows tightly packed.
    bool convert(const Frame& frame, std::uint8_t* yuyv) const;

private:
    int width_;
    int height_;
};

// The picture a V4L2 reader is given, as YUYV. The pump gives the same picture again on every
// tick while the sender is quiet (black, while nobody sends): it is converted the first time and
// written as it is after that. The memory is made with the first picture.
class YuyvPicture {
public:
    YuyvPicture(int width, int height) : converter_(width, height) {}

    [[nodiscard]] bool valid() const { return converter_.valid(); }
    // Makes `frame` the picture; only one that is not the picture held already (by its serial)
    // is converted. False when it cannot be converted: then no picture is held.
    bool show(const Frame& frame);
    // Holds no picture any more; the memory stays for the next.
    void forget() { held_ = false; }
    [[nodiscard]] bool holdsPicture() const { return held_; }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const {
        return {bytes_.get(), bytes_ ? converter_.outputBytes() : 0};
    }
    // Pictures converted since construction (read from any thread).
    [[nodiscard]] std::uint64_t conversions() const { return conversions_; }

private:
    YuyvConverter converter_;
    std::unique_ptr<std::uint8_t[]> bytes_;
    bool held_ = false;
    std::uint64_t serial_ = 0;
    std::atomic<std::uint64_t> conversions_{0};
};

} // namespace orvane::outputs
