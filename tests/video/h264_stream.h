#pragma once
// Real H.264 for the video tests: made at test time by the ffmpeg CLI with libx264, then cut into
// what the iPad sends: the parameter sets of a `params` message and one length-prefixed access
// unit per `frame` message.

#include "annex_b.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

struct Rgb {
    int r, g, b;
};

struct Encoding {
    int width = 320;
    int height = 240;
    int frames = 4;
    std::string profile = "high";
    std::string pixelFormat = "yuv420p";
    // Vertical bars of these colours, left to right (written as a PPM picture for ffmpeg).
    std::vector<Rgb> bars = {{200, 60, 40}, {40, 180, 70}, {50, 70, 200}, {128, 128, 128}};
    // The bars run across, top to bottom, instead.
    bool horizontal = false;
    // A square of this colour in the middle, its side half the picture's shorter side: whatever
    // the picture's shape, it must stay a square in the camera.
    std::optional<Rgb> square;
    // Extra ffmpeg output options (colour signalling, x264 parameters...).
    std::string extra;

    [[nodiscard]] std::string key() const {
        std::string k = std::to_string(width) + "x" + std::to_string(height) + "/" + std::to_string(frames) + "/" +
                        profile + "/" + pixelFormat + "/" + extra + (horizontal ? "/across" : "");
        for (const auto& bar : bars) {
            k += "/" + std::to_string(bar.r) + "," + std::to_string(bar.g) + "," + std::to_string(bar.b);
        }
        if (square) {
            k += "/square " + std::to_string(square->r) + "," + std::to_string(square->g) + "," +
                 std::to_string(square->b);
        }
        return k;
    }
};

// One folder per test process for the encoder's input and output, removed at exit.
inline std::filesystem::path videoScratchDir() {
    static const struct Scratch {
        std::filesystem::path path = makeTempDir("orvane-video-");
        ~Scratch() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } scratch;
    return scratch.path;
}

inline Bytes readBytes(const std::filesystem::path& path) {
    const auto text = readFile(path);
    return Bytes(text.begin(), text.end());
}

inline void writeBarsPpm(const std::filesystem::path& path, const Encoding& encoding) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << encoding.width << " " << encoding.height << "\n255\n";
    const int count = static_cast<int>(encoding.bars.size());
    const int side = std::min(encoding.width, encoding.height) / 2;
    const int left = (encoding.width - side) / 2;
    const int top = (encoding.height - side) / 2;
    std::string row;
    row.reserve(static_cast<std::size_t>(encoding.width) * 3);
    for (int y = 0; y < encoding.height; ++y) {
        row.clear();
        for (int x = 0; x < encoding.width; ++x) {
            const int index = encoding.horizontal ? y * count / encoding.height : x * count / encoding.width;
            const bool inSquare = encoding.square && x >= left && x < left + side && y >= top && y < top + side;
            const auto& bar = inSquare ? *encoding.square : encoding.bars[static_cast<std::size_t>(index)];
            row.push_back(static_cast<char>(bar.r));
            row.push_back(static_cast<char>(bar.g));
            row.push_back(static_cast<char>(bar.b));
        }
        out << row;
    }
}

// Encodes (once per process and encoding) and cuts the stream into messages. Fails the test when the
// ffmpeg CLI does not produce a stream.
inline const H264Stream& encodeH264(const Encoding& encoding) {
    static std::map<std::string, H264Stream> cache;
    if (auto it = cache.find(encoding.key()); it != cache.end()) {
        return it->second;
    }
    const auto dir = videoScratchDir();
    const auto name = std::to_string(cache.size());
    const auto picture = dir / (name + ".ppm");
    const auto output = dir / (name + ".h264");
    writeBarsPpm(picture, encoding);
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -loop 1 -framerate 30 -i '" +
                                picture.string() + "' -frames:v " + std::to_string(encoding.frames) +
                                " -c:v libx264 -preset fast -crf 12 -bf 0 -profile:v " + encoding.profile +
                                " -pix_fmt " + encoding.pixelFormat + " " + encoding.extra + " -f h264 '" +
                                output.string() + "'";
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "ffmpeg failed: " << command;
    }
    auto stream = cutIntoMessages(readBytes(output));
    std::filesystem::remove(picture);
    std::filesystem::remove(output);
    return cache.emplace(encoding.key(), std::move(stream)).first->second;
}

} // namespace orvane::test
