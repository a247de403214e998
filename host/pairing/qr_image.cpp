#include "host/pairing/qr_image.h"

#include <qrencode.h>

#include <algorithm>
#include <memory>

namespace orvane::pairing {

namespace {

struct QRcodeDeleter {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

} // namespace

std::optional<QRImage> makeQRImage(const std::string& text) {
    if (text.empty()) {
        return std::nullopt; // libqrencode refuses empty data
    }
    // Byte mode keeps the UTF-8 bytes as they are; version 0 lets the length pick the version.
    std::unique_ptr<QRcode, QRcodeDeleter> code(QRcode_encodeData(
        static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
    if (!code || code->width <= 0) {
        return std::nullopt;
    }
    const int modules = code->width + 2 * QRImage::kMarginModules;
    const int side = modules * QRImage::kModuleScale;
    QRImage image;
    image.width = side;
    image.height = side;
    image.pixels.assign(static_cast<std::size_t>(side) * static_cast<std::size_t>(side), 255);
    for (int my = 0; my < code->width; ++my) {
        for (int mx = 0; mx < code->width; ++mx) {
            // Bit 0 of each module byte is "dark"; the other bits describe the module's role.
            if ((code->data[my * code->width + mx] & 1) == 0) {
                continue;
            }
            const int x0 = (mx + QRImage::kMarginModules) * QRImage::kModuleScale;
            const int y0 = (my + QRImage::kMarginModules) * QRImage::kModuleScale;
            for (int y = y0; y < y0 + QRImage::kModuleScale; ++y) {
                auto* row = image.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(side);
                std::fill(row + x0, row + x0 + QRImage::kModuleScale, std::uint8_t{0});
            }
        }
    }
    return image;
}

} // namespace orvane::pairing
