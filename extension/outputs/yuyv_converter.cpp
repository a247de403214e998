#include "extension/outputs/yuyv_converter.h"

#include <climits>

extern "C" {
#include <libswscale/swscale.h>
}

namespace orvane::outputs {

YuyvConverter::YuyvConverter(int width, int height) : width_(width), height_(height) {
  // Same size, so only the colour conversion runs; accurate rounding keeps flat colours flat.
  context_ = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUYV422,
                            SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
}

YuyvConverter::~YuyvConverter() { sws_freeContext(context_); }

bool YuyvConverter::convert(const std::uint8_t* bgra, std::size_t stride, std::uint8_t* yuyv) {
  if (context_ == nullptr || stride > static_cast<std::size_t>(INT_MAX)) return false;
  const std::uint8_t* const src[4] = {bgra, nullptr, nullptr, nullptr};
  const int srcStride[4] = {static_cast<int>(stride), 0, 0, 0};
  std::uint8_t* const dst[4] = {yuyv, nullptr, nullptr, nullptr};
  const int dstStride[4] = {width_ * 2, 0, 0, 0};
  return sws_scale(context_, src, srcStride, 0, height_, dst, dstStride) == height_;
}

}  // namespace orvane::outputs
