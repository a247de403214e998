#include "platform/video/two_thirds_scaler.h"

#include <libyuv/planar_functions.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORVANE_TWO_THIRDS_SSSE3 1
#endif

namespace orvane::video {
namespace {

// libyuv's blend weight for the second row, in 256ths: a quarter.
constexpr int kQuarter = 64;

// Three source bytes a b c become (3a + b + 2) / 4 and (b + 3c + 2) / 4.
void narrowRowPortable(const std::uint8_t* source, std::uint8_t* target, int targetWidth) {
    for (int x = 0; x < targetWidth; x += 2, source += 3) {
        target[x] = static_cast<std::uint8_t>((3 * source[0] + source[1] + 2) >> 2);
        if (x + 1 < targetWidth) {
            target[x + 1] = static_cast<std::uint8_t>((source[1] + 3 * source[2] + 2) >> 2);
        }
    }
}

#ifdef ORVANE_TWO_THIRDS_SSSE3
// Sixteen outputs from 24 source bytes, read as two 16-byte loads 12 bytes apart. The shuffle
// pairs every output's near and far neighbour (a b, c b, ...) and one multiply-add weighs them 3:1.
__attribute__((target("ssse3"))) void narrowRowSsse3(const std::uint8_t* source, std::uint8_t* target,
                                                     int targetWidth) {
    const __m128i pairs = _mm_setr_epi8(0, 1, 2, 1, 3, 4, 5, 4, 6, 7, 8, 7, 9, 10, 11, 10);
    const __m128i weights = _mm_set1_epi16(0x0103); // bytes 3, 1
    const __m128i rounding = _mm_set1_epi16(2);
    const int sourceWidth = targetWidth / 2 * 3;
    int x = 0;
    // The second load reads 16 bytes from 12 past the group's start: stop while that stays in the row.
    for (; x + 16 <= targetWidth && x / 2 * 3 + 28 <= sourceWidth; x += 16) {
        const std::uint8_t* group = source + x / 2 * 3;
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 12));
        __m128i first = _mm_maddubs_epi16(_mm_shuffle_epi8(low, pairs), weights);
        __m128i second = _mm_maddubs_epi16(_mm_shuffle_epi8(high, pairs), weights);
        first = _mm_srli_epi16(_mm_add_epi16(first, rounding), 2);
        second = _mm_srli_epi16(_mm_add_epi16(second, rounding), 2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + x), _mm_packus_epi16(first, second));
    }
    narrowRowPortable(source + x / 2 * 3, target + x, targetWidth - x);
}
#endif

} // namespace

TwoThirdsScaler::TwoThirdsScaler(Instructions instructions) : narrowRow_(narrowRowPortable) {
#ifdef ORVANE_TWO_THIRDS_SSSE3
    if (instructions == Instructions::best && __builtin_cpu_supports("ssse3")) {
        narrowRow_ = narrowRowSsse3;
    }
#else
    (void)instructions;
#endif
}

bool TwoThirdsScaler::fits(int width, int height, int targetWidth, int targetHeight) {
    return width > 0 && height > 0 && width % 3 == 0 && height % 3 == 0 && targetWidth == width / 3 * 2 &&
           targetHeight == height / 3 * 2;
}

bool TwoThirdsScaler::scalePlane(const std::uint8_t* source, int sourceStride, int width, int height,
                                 std::uint8_t* target, int targetStride) {
    const int targetWidth = width / 3 * 2;
    const int targetHeight = height / 3 * 2;
    if (!fits(width, height, targetWidth, targetHeight)) {
        return false;
    }
    rows_.resize(2 * static_cast<std::size_t>(width));
    std::uint8_t* upper = rows_.data();
    std::uint8_t* lower = upper + width;
    for (int y = 0; y < targetHeight; y += 2) {
        const std::uint8_t* a = source + static_cast<std::ptrdiff_t>(y / 2 * 3) * sourceStride;
        const std::uint8_t* b = a + sourceStride;
        const std::uint8_t* c = b + sourceStride;
        // Rows a b c become 3a + b and b + 3c, in quarters, as the columns do below.
        libyuv::InterpolatePlane(a, sourceStride, b, sourceStride, upper, width, width, 1, kQuarter);
        libyuv::InterpolatePlane(c, sourceStride, b, sourceStride, lower, width, width, 1, kQuarter);
        narrowRow_(upper, target + static_cast<std::ptrdiff_t>(y) * targetStride, targetWidth);
        narrowRow_(lower, target + static_cast<std::ptrdiff_t>(y + 1) * targetStride, targetWidth);
    }
    return true;
}

} // namespace orvane::video
