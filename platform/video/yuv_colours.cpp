#include "platform/video/yuv_colours.h"

#include <algorithm>
#include <cmath>

namespace orvane::video {

namespace {

struct Weights {
    double kr;
    double kb;
};

Weights weightsOf(YuvMatrix matrix) {
    switch (matrix) {
    case YuvMatrix::bt709:
        return {0.2126, 0.0722};
    case YuvMatrix::bt2020:
        return {0.2627, 0.0593};
    case YuvMatrix::fcc:
        return {0.30, 0.11};
    case YuvMatrix::smpte240m:
        return {0.212, 0.087};
    case YuvMatrix::bt601:
        break;
    }
    return {0.299, 0.114};
}

// Normalised Y' (0..1), Cb, Cr (-0.5..0.5) of one matrix to another's, through R'G'B'.
void convertNormalised(const Weights& from, const Weights& to, const double in[3], double out[3]) {
    const double y = in[0], cb = in[1], cr = in[2];
    const double r = y + 2 * (1 - from.kr) * cr;
    const double b = y + 2 * (1 - from.kb) * cb;
    const double g = (y - from.kr * r - from.kb * b) / (1 - from.kr - from.kb);
    const double y2 = to.kr * r + (1 - to.kr - to.kb) * g + to.kb * b;
    out[0] = y2;
    out[1] = (b - y2) / (2 * (1 - to.kb));
    out[2] = (r - y2) / (2 * (1 - to.kr));
}

std::int32_t fixed(double value) {
    return static_cast<std::int32_t>(std::lround(value * 65536.0));
}

std::uint8_t clampByte(std::int32_t value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

} // namespace

std::optional<YuvColourConversion> YuvColourConversion::to601Limited(const YuvColours& from) {
    if (from == kCameraColours) {
        return std::nullopt;
    }
    // Bytes to normalised values and back: limited range puts luma in 16..235 and chroma in
    // 16..240 around 128, full range uses all of 0..255.
    const double inLuma = from.fullRange ? 255.0 : 219.0;
    const double inLumaOffset = from.fullRange ? 0.0 : 16.0;
    const double inChroma = from.fullRange ? 255.0 : 224.0;
    const Weights source = weightsOf(from.matrix);
    const Weights target = weightsOf(YuvMatrix::bt601);
    // Columns of the linear map: the images of unit luma, unit Cb and unit Cr.
    double columns[3][3];
    for (int i = 0; i < 3; ++i) {
        const double unit[3] = {i == 0 ? 1.0 : 0.0, i == 1 ? 1.0 : 0.0, i == 2 ? 1.0 : 0.0};
        convertNormalised(source, target, unit, columns[i]);
    }
    YuvColourConversion conversion;
    // Output luma = 16 + 219 * (c0 * (Y - off) / inLuma + c1 * dU / inChroma + c2 * dV / inChroma).
    conversion.yy_ = fixed(219.0 * columns[0][0] / inLuma);
    conversion.yu_ = fixed(219.0 * columns[1][0] / inChroma);
    conversion.yv_ = fixed(219.0 * columns[2][0] / inChroma);
    conversion.yOffset_ = fixed(16.0 - 219.0 * columns[0][0] * inLumaOffset / inLuma + 0.5);
    conversion.uu_ = fixed(224.0 * columns[1][1] / inChroma);
    conversion.uv_ = fixed(224.0 * columns[2][1] / inChroma);
    conversion.vu_ = fixed(224.0 * columns[1][2] / inChroma);
    conversion.vv_ = fixed(224.0 * columns[2][2] / inChroma);
    return conversion;
}

void YuvColourConversion::apply(std::uint8_t* y, int yStride, std::uint8_t* u, std::uint8_t* v, int chromaStride,
                                int width, int height) const {
    constexpr std::int32_t kHalf = 1 << 15;
    for (int row = 0; row < height / 2; ++row) {
        std::uint8_t* top = y + static_cast<std::ptrdiff_t>(2 * row) * yStride;
        std::uint8_t* bottom = top + yStride;
        std::uint8_t* cb = u + static_cast<std::ptrdiff_t>(row) * chromaStride;
        std::uint8_t* cr = v + static_cast<std::ptrdiff_t>(row) * chromaStride;
        for (int column = 0; column < width / 2; ++column) {
            const std::int32_t du = cb[column] - 128;
            const std::int32_t dv = cr[column] - 128;
            const std::int32_t chroma = yu_ * du + yv_ * dv + yOffset_;
            std::uint8_t* pair[2] = {top + 2 * column, bottom + 2 * column};
            for (auto* luma : pair) {
                luma[0] = clampByte((yy_ * luma[0] + chroma) >> 16);
                luma[1] = clampByte((yy_ * luma[1] + chroma) >> 16);
            }
            cb[column] = clampByte((uu_ * du + uv_ * dv + (128 << 16) + kHalf) >> 16);
            cr[column] = clampByte((vu_ * du + vv_ * dv + (128 << 16) + kHalf) >> 16);
        }
    }
}

} // namespace orvane::video
