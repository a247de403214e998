#pragma once

#include <cstddef>
#include <cstdint>

struct SwsContext;

namespace orvane::outputs {

// BGRA to packed YUYV 4:2:2 (BT.601, limited range: what V4L2 consumers assume for YUYV),
// same size. The scaler is set up once; convert() runs on one thread at a time.
class YuyvConverter {
 public:
  YuyvConverter(int width, int height);
  ~YuyvConverter();
  YuyvConverter(const YuyvConverter&) = delete;
  YuyvConverter& operator=(const YuyvConverter&) = delete;

  bool valid() const { return context_ != nullptr; }
  std::size_t outputBytes() const { return static_cast<std::size_t>(width_) * 2 * static_cast<std::size_t>(height_); }

  // `yuyv` receives outputBytes() bytes, rows tightly packed.
  bool convert(const std::uint8_t* bgra, std::size_t stride, std::uint8_t* yuyv);

 private:
  int width_;
  int height_;
  SwsContext* context_ = nullptr;
};

}  // namespace orvane::outputs
