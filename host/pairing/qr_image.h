#pragma once
// The QR code of a text as a plain bitmap, ready for any toolkit to show.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::pairing {

// 8-bit grey, row by row, one byte per pixel: 0 for dark modules, 255 for light modules and the
// margin. Each module is kModuleScale x kModuleScale pixels.
struct QRImage {
    static constexpr int kModuleScale = 8;
    // Light modules around the symbol on each side (the quiet zone scanners expect).
    static constexpr int kMarginModules = 4;

    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    [[nodiscard]] std::uint8_t at(int x, int y) const {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
    }
};

// The UTF-8 bytes of `text` in byte mode at error correction level M, the smallest version that
// holds them. Nothing when the text does not fit into a QR code.
std::optional<QRImage> makeQRImage(const std::string& text);

} // namespace orvane::pairing
