#include "bench/picture_index.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace orvane::bench {

namespace {

constexpr std::uint8_t kWhite = 235;
constexpr std::uint8_t kBlack = 16;
constexpr std::uint8_t kGrey = 128;

bool bitOf(const IndexLayout& layout, int index, int block) {
    if (block == 0) {
        return true;
    }
    if (block == 1) {
        return false;
    }
    if (block < 2 + layout.bits) {
        return ((static_cast<unsigned>(index) >> (layout.bits - 1 - (block - 2))) & 1U) != 0;
    }
    unsigned parity = 0;
    for (int k = 0; k < layout.bits; ++k) {
        parity ^= (static_cast<unsigned>(index) >> k) & 1U;
    }
    return parity != 0;
}

} // namespace

IndexLayout latencyBenchLayout() {
    // 64 pixels a block once scaled to the camera's 720p: far larger than an H.264 macroblock
    // and any scaler's filter.
    return {.width = 1920, .height = 1080, .block = 96, .bits = 16, .top = 480, .margin = 24};
}

IndexLayout webcamLayout(int width, int height) {
    // Whole macroblocks everywhere, so that each block is coded on its own and keeps its level
    // even where the encoder is starved.
    const int block = std::max(16, width / 15 / 16 * 16);
    const int margin = block / 2;
    const int top = std::max(margin, (height / 2 - block / 2) / 16 * 16);
    return {.width = width, .height = height, .block = block, .bits = 10, .top = top, .margin = margin};
}

void drawIndex(const IndexLayout& layout, int index, std::uint8_t* luma, int lumaStride, std::uint8_t* u,
               std::uint8_t* v, int chromaStride) {
    const int top = layout.top - layout.margin;
    const int bottom = layout.top + layout.block + layout.margin;
    for (int row = top; row < bottom; ++row) {
        std::uint8_t* line = luma + static_cast<std::ptrdiff_t>(row) * lumaStride;
        std::memset(line, kGrey, static_cast<std::size_t>(layout.width));
        if (row < layout.top || row >= layout.top + layout.block) {
            continue;
        }
        for (int j = 0; j < layout.blocks(); ++j) {
            std::memset(line + layout.margin + j * layout.block, bitOf(layout, index, j) ? kWhite : kBlack,
                        static_cast<std::size_t>(layout.block));
        }
    }
    const auto chromaWidth = static_cast<std::size_t>(layout.width / 2);
    for (int row = top / 2; row < bottom / 2; ++row) {
        std::memset(u + static_cast<std::ptrdiff_t>(row) * chromaStride, kGrey, chromaWidth);
        std::memset(v + static_cast<std::ptrdiff_t>(row) * chromaStride, kGrey, chromaWidth);
    }
}

std::optional<int> readIndex(const IndexLayout& layout, const std::uint8_t* luma, int stride, int width, int height) {
    // The middle of each block, averaged over a square well inside it, whatever ringing its edges
    // got from the encoder and the scaler.
    const int half = std::clamp(layout.block * width / layout.width / 4, 1, 8);
    const int cy = (layout.top + layout.block / 2) * height / layout.height;
    auto level = [&](int j) {
        const int cx = (layout.margin + j * layout.block + layout.block / 2) * width / layout.width;
        int sum = 0;
        for (int y = cy - half; y < cy + half; ++y) {
            const std::uint8_t* p = luma + static_cast<std::ptrdiff_t>(y) * stride + (cx - half);
            for (int x = 0; x < 2 * half; ++x) {
                sum += p[x];
            }
        }
        return sum / (4 * half * half);
    };
    const int white = level(0);
    const int black = level(1);
    if (white - black < 120) {
        return std::nullopt;
    }
    const int middle = (white + black) / 2;
    const int margin = (white - black) / 4;
    unsigned value = 0;
    unsigned parity = 0;
    for (int k = 0; k < layout.bits + 1; ++k) {
        const int seen = level(2 + k);
        if (std::abs(seen - middle) < margin) {
            return std::nullopt;
        }
        const unsigned bit = seen > middle ? 1U : 0U;
        parity ^= bit;
        if (k < layout.bits) {
            value = (value << 1) | bit;
        }
    }
    if (parity != 0) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

} // namespace orvane::bench
