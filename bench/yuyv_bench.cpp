// The V4L2 writer's I420 -> YUYV repacking at the camera's 1280 x 720, against what it did while
// the camera carried BGRA (libyuv's BGRA -> YUYV conversion) and the plain fixed-point loop
// before that (kept here as the reference), in the same run.
//
// Usage: orvane_bench_yuyv [--benchmark_repetitions=N ...]

#include "extension/outputs/yuyv_converter.h"

#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>

#include <cstdint>
#include <vector>

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// The former converter: BT.601 limited range in 16.16 fixed point, one pixel pair at a time.
void referenceConvert(const std::uint8_t* bgra, std::size_t stride, std::uint8_t* yuyv) {
    constexpr std::int32_t kOne = 1 << 16, kHalf = kOne / 2;
    constexpr std::int32_t kYR = 16829, kYG = 33039, kYB = 6416;
    constexpr std::int32_t kUR = -9714, kUG = -19071, kUB = 28784;
    constexpr std::int32_t kVR = 28784, kVG = -24103, kVB = -4681;
    const auto luma = [](std::int32_t r, std::int32_t g, std::int32_t b) {
        return static_cast<std::uint8_t>((kYR * r + kYG * g + kYB * b + (16 << 16) + kHalf) >> 16);
    };
    for (int y = 0; y < kHeight; ++y) {
        const std::uint8_t* in = bgra + static_cast<std::size_t>(y) * stride;
        std::uint8_t* out = yuyv + static_cast<std::size_t>(y) * kWidth * 2;
        for (int p = 0; p < kWidth / 2; ++p) {
            const std::int32_t b0 = in[0], g0 = in[1], r0 = in[2], b1 = in[4], g1 = in[5], r1 = in[6];
            const std::int32_t r = r0 + r1, g = g0 + g1, b = b0 + b1;
            out[0] = luma(r0, g0, b0);
            out[1] = static_cast<std::uint8_t>((kUR * r + kUG * g + kUB * b + (256 << 16) + kOne) >> 17);
            out[2] = luma(r1, g1, b1);
            out[3] = static_cast<std::uint8_t>((kVR * r + kVG * g + kVB * b + (256 << 16) + kOne) >> 17);
            in += 8;
            out += 4;
        }
    }
}

std::vector<std::uint8_t> picture() {
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(kWidth) * 4 * kHeight);
    for (std::size_t i = 0; i < bgra.size(); ++i) {
        bgra[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
    }
    return bgra;
}

void BM_ReferenceLoop(benchmark::State& state) {
    const auto in = picture();
    std::vector<std::uint8_t> out(static_cast<std::size_t>(kWidth) * 2 * kHeight);
    for (auto _ : state) {
        referenceConvert(in.data(), kWidth * 4, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ReferenceLoop)->Unit(benchmark::kMillisecond);

void BM_LibyuvFromBgra(benchmark::State& state) {
    const auto in = picture();
    std::vector<std::uint8_t> out(static_cast<std::size_t>(kWidth) * 2 * kHeight);
    for (auto _ : state) {
        libyuv::ARGBToYUY2(in.data(), kWidth * 4, out.data(), kWidth * 2, kWidth, kHeight);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_LibyuvFromBgra)->Unit(benchmark::kMillisecond);

void BM_YuyvConverter(benchmark::State& state) {
    auto in = picture();
    in.resize(static_cast<std::size_t>(kWidth) * kHeight * 3 / 2);
    const orvane::outputs::Frame frame{in.data(), static_cast<std::size_t>(kWidth), nullptr, {}};
    orvane::outputs::YuyvConverter converter(kWidth, kHeight);
    std::vector<std::uint8_t> out(converter.outputBytes());
    for (auto _ : state) {
        converter.convert(frame, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_YuyvConverter)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
