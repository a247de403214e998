// A camera-like y4m for Chromium's fake capture device (--use-file-for-fake-video-capture), each
// picture carrying its index (picture_index.h, webcamLayout), so that a consumer of orvane's
// camera can tell which picture of the file it got and when: the browser loops the file at its
// 30 pictures a second.
// The pictures move and have a little noise, as a camera's do, so that the page's encoder
// spends its bit rate on them as it would on a phone; the index row sits on a flat grey band in
// blocks of whole macroblocks, which H.264 keeps even at a few hundred kbit/s.
//
// Usage: orvane_bench_indexed_y4m OUT.y4m [WIDTH HEIGHT [COUNT]]   (default 960 540 450)
// The file is written under another name and renamed once whole, so that a file kept for later
// runs is never a partial one.

#include "bench/picture_index.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

using orvane::bench::IndexLayout;

// A sensor's grain, ± this much in luma: with it, the encoder spends at 960 x 540 about what a
// phone's camera costs it.
constexpr int kGrain = 6;

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "orvane_bench_indexed_y4m: %s\n"
                 "usage: orvane_bench_indexed_y4m OUT.y4m [WIDTH HEIGHT [COUNT]]  (default 960 540 450; a 16:9 size,\n"
                 "       even, at least 320 x 180; COUNT pictures at 30 a second, at most 1024)\n",
                 why);
    std::exit(2);
}

int number(const char* text, const char* what) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value <= 0 || value > 8192) {
        usage((std::string("not a ") + what + ": " + text).c_str());
    }
    return static_cast<int>(value);
}

// Waves of a few periods, drifting at speeds that are no whole number of pixels a picture, so
// that motion search finds them but never exactly.
class Scene {
public:
    Scene(int width, int height) : width_(width), height_(height), columns_(width), rows_(height), diagonal_(width + height) {}

    void draw(int index, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
        const double t = index;
        for (int x = 0; x < width_; ++x) {
            columns_[x] = 1 + 0.5 * std::sin(2 * std::numbers::pi * (x + 1.7 * t) / 97);
        }
        for (int row = 0; row < height_; ++row) {
            rows_[row] = std::cos(2 * std::numbers::pi * (row - 0.9 * t) / 61);
        }
        for (int d = 0; d < width_ + height_; ++d) {
            diagonal_[d] = 14 * std::sin(2 * std::numbers::pi * (d + 2.3 * t) / 23);
        }
        for (int row = 0; row < height_; ++row) {
            std::uint8_t* line = y + static_cast<std::ptrdiff_t>(row) * width_;
            for (int x = 0; x < width_; ++x) {
                const double wave = 118 + 36 * columns_[x] * rows_[row] + diagonal_[x + row];
                line[x] = clamp(static_cast<int>(wave) + noise(kGrain));
            }
        }
        const int chromaWidth = width_ / 2;
        for (int row = 0; row < height_ / 2; ++row) {
            for (int x = 0; x < chromaWidth; ++x) {
                const auto at = static_cast<std::ptrdiff_t>(row) * chromaWidth + x;
                u[at] = clamp(120 + static_cast<int>(18 * columns_[2 * x] * rows_[2 * row]));
                v[at] = clamp(136 + static_cast<int>(0.8 * diagonal_[2 * x + 2 * row]));
            }
        }
    }

private:
    static std::uint8_t clamp(int value) { return static_cast<std::uint8_t>(value < 16 ? 16 : value > 235 ? 235 : value); }

    // Uniform within ± amplitude: a sensor's grain, never the same twice.
    int noise(int amplitude) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<int>(state_ % static_cast<std::uint32_t>(2 * amplitude + 1)) - amplitude;
    }

    int width_;
    int height_;
    std::vector<double> columns_;
    std::vector<double> rows_;
    std::vector<double> diagonal_;
    std::uint32_t state_ = 2463534242U;
};

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4 && argc != 5) {
        usage("wrong arguments");
    }
    const std::filesystem::path out = argv[1];
    const int width = argc >= 4 ? number(argv[2], "width") : 960;
    const int height = argc >= 4 ? number(argv[3], "height") : 540;
    const int count = argc == 5 ? number(argv[4], "count") : 450;
    if (width % 2 != 0 || height % 2 != 0 || width < 320 || height < 180 || width * 9 != height * 16) {
        usage("the size must be even, 16:9 and at least 320 x 180");
    }
    const IndexLayout layout = orvane::bench::webcamLayout(width, height);
    if (count > layout.largestIndex() + 1) {
        usage("too many pictures for the index");
    }

    const std::filesystem::path partial = out.string() + ".partial";
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(partial.c_str(), "wb"));
    if (!file) {
        std::perror(partial.c_str());
        return 1;
    }
    // The tags Chromium's y4m reader takes: 4:2:0 with JPEG siting is plain I420.
    std::fprintf(file.get(), "YUV4MPEG2 W%d H%d F30:1 Ip A1:1 C420jpeg\n", width, height);
    const auto lumaSize = static_cast<std::size_t>(width) * height;
    std::vector<std::uint8_t> picture(lumaSize * 3 / 2);
    std::uint8_t* y = picture.data();
    std::uint8_t* u = y + lumaSize;
    std::uint8_t* v = u + lumaSize / 4;
    Scene scene(width, height);
    bool written = true;
    for (int i = 0; i < count && written; ++i) {
        scene.draw(i, y, u, v);
        orvane::bench::drawIndex(layout, i, y, width, u, v, width / 2);
        written = std::fputs("FRAME\n", file.get()) >= 0 &&
                  std::fwrite(picture.data(), 1, picture.size(), file.get()) == picture.size();
    }
    if (!written || std::fclose(file.release()) != 0) {
        std::fprintf(stderr, "orvane_bench_indexed_y4m: could not write %s\n", partial.c_str());
        std::filesystem::remove(partial);
        return 1;
    }
    std::filesystem::rename(partial, out);
    return 0;
}
