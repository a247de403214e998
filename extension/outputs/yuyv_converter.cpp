#include "extension/outputs/yuyv_converter.h"

namespace orvane::outputs {
namespace {

// BT.601 limited-range coefficients in 16.16 fixed point.
constexpr std::int32_t kOne = 1 << 16;
constexpr std::int32_t kHalf = kOne / 2;
constexpr std::int32_t kYR = 16829, kYG = 33039, kYB = 6416;
constexpr std::int32_t kUR = -9714, kUG = -19071, kUB = 28784;
constexpr std::int32_t kVR = 28784, kVG = -24103, kVB = -4681;

inline std::uint8_t luma(std::int32_t r, std::int32_t g, std::int32_t b) {
  return static_cast<std::uint8_t>((kYR * r + kYG * g + kYB * b + (16 << 16) + kHalf) >> 16);
}

}  // namespace

bool YuyvConverter::convert(const std::uint8_t* bgra, std::size_t stride, std::uint8_t* yuyv) const {
  if (!valid() || stride < static_cast<std::size_t>(width_) * 4) return false;
  const int pairs = width_ / 2;
  for (int y = 0; y < height_; ++y) {
    const std::uint8_t* in = bgra + static_cast<std::size_t>(y) * stride;
    std::uint8_t* out = yuyv + static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) * 2;
    for (int p = 0; p < pairs; ++p) {
      const std::int32_t b0 = in[0], g0 = in[1], r0 = in[2];
      const std::int32_t b1 = in[4], g1 = in[5], r1 = in[6];
      // Chroma of the pair's sum, halved in the final shift.
      const std::int32_t r = r0 + r1, g = g0 + g1, b = b0 + b1;
      out[0] = luma(r0, g0, b0);
      out[1] = static_cast<std::uint8_t>((kUR * r + kUG * g + kUB * b + (256 << 16) + kOne) >> 17);
      out[2] = luma(r1, g1, b1);
      out[3] = static_cast<std::uint8_t>((kVR * r + kVG * g + kVB * b + (256 << 16) + kOne) >> 17);
      in += 8;
      out += 4;
    }
  }
  return true;
}

}  // namespace orvane::outputs
