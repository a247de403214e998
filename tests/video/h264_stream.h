#pragma once
// Real H.264 for the video tests: made at test time by the ffmpeg CLI with libx264, then cut into
// what the iPad sends: the parameter sets of a `params` message and one length-prefixed access
// unit per `frame` message.

#include "platform/video/parameter_sets.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace orvane::test {

using Bytes = std::vector<std::uint8_t>;

struct Rgb {
    int r, g, b;
};

struct EncodeSpec {
    int width = 320;
    int height = 240;
    int frames = 4;
    std::string profile = "high";
    std::string pixelFormat = "yuv420p";
    // Vertical bars of these colours, left to right (written as a PPM picture for ffmpeg).
    std::vector<Rgb> bars = {{200, 60, 40}, {40, 180, 70}, {50, 70, 200}, {128, 128, 128}};
    // Extra ffmpeg output options (colour signalling, x264 parameters...).
    std::string extra;

    [[nodiscard]] std::string key() const {
        std::string k = std::to_string(width) + "x" + std::to_string(height) + "/" + std::to_string(frames) + "/" +
                        profile + "/" + pixelFormat + "/" + extra;
        for (const auto& bar : bars) {
            k += "/" + std::to_string(bar.r) + "," + std::to_string(bar.g) + "," + std::to_string(bar.b);
        }
        return k;
    }
};

struct H264Stream {
    std::vector<Bytes> parameterSets; // SPS and PPS, in stream order
    std::vector<Bytes> accessUnits;   // 4-byte big-endian length before each NAL unit
};

inline void appendLengthPrefixed(Bytes& out, const Bytes& nal) {
    const auto n = static_cast<std::uint32_t>(nal.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), nal.begin(), nal.end());
}

// The NAL units of an Annex B byte stream, without start codes.
inline std::vector<Bytes> splitAnnexB(const Bytes& stream) {
    std::vector<std::size_t> starts; // first byte after each start code
    for (std::size_t i = 0; i + 2 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<Bytes> nals;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
        while (end > starts[k] && stream[end - 1] == 0) {
            --end; // zero_byte of the next start code, trailing zeros
        }
        nals.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                          stream.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return nals;
}

// first_mb_in_slice == 0: the slice starts a new picture.
inline bool startsPicture(const Bytes& nal) {
    const auto rbsp = video::rbspOf(nal);
    return !rbsp.empty() && (rbsp[0] & 0x80) != 0;
}

inline H264Stream cutIntoMessages(const Bytes& annexB) {
    H264Stream out;
    Bytes current;
    bool currentHasPicture = false;
    auto flush = [&] {
        if (currentHasPicture) {
            out.accessUnits.push_back(current);
        }
        current.clear();
        currentHasPicture = false;
    };
    for (const auto& nal : splitAnnexB(annexB)) {
        const int type = video::nalUnitType(nal);
        const bool vcl = type == 1 || type == 5;
        if (type == 7 || type == 8) {
            if (currentHasPicture) {
                flush();
            }
            if (out.accessUnits.empty()) {
                out.parameterSets.push_back(nal); // the params message carries them, not the pictures
            }
            continue;
        }
        if ((vcl && startsPicture(nal) && currentHasPicture) || (!vcl && currentHasPicture && (type == 6 || type == 9))) {
            flush();
        }
        appendLengthPrefixed(current, nal);
        currentHasPicture = currentHasPicture || vcl;
    }
    flush();
    return out;
}

inline std::filesystem::path videoScratchDir() {
    static const std::filesystem::path dir = makeTempDir("orvane-video-");
    return dir;
}

inline Bytes readBytes(const std::filesystem::path& path) {
    const auto text = readFile(path);
    return Bytes(text.begin(), text.end());
}

inline void writeBarsPpm(const std::filesystem::path& path, const EncodeSpec& spec) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << spec.width << " " << spec.height << "\n255\n";
    std::string row;
    row.reserve(static_cast<std::size_t>(spec.width) * 3);
    const int count = static_cast<int>(spec.bars.size());
    for (int x = 0; x < spec.width; ++x) {
        const auto& bar = spec.bars[static_cast<std::size_t>(x * count / spec.width)];
        row.push_back(static_cast<char>(bar.r));
        row.push_back(static_cast<char>(bar.g));
        row.push_back(static_cast<char>(bar.b));
    }
    for (int y = 0; y < spec.height; ++y) {
        out << row;
    }
}

// Encodes (once per process and spec) and cuts the stream into messages. Fails the test when the
// ffmpeg CLI does not produce a stream.
inline const H264Stream& encodeH264(const EncodeSpec& spec) {
    static std::map<std::string, H264Stream> cache;
    if (auto it = cache.find(spec.key()); it != cache.end()) {
        return it->second;
    }
    const auto dir = videoScratchDir();
    const auto name = std::to_string(cache.size());
    const auto picture = dir / (name + ".ppm");
    const auto output = dir / (name + ".h264");
    writeBarsPpm(picture, spec);
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -loop 1 -framerate 30 -i '" +
                                picture.string() + "' -frames:v " + std::to_string(spec.frames) +
                                " -c:v libx264 -preset fast -crf 12 -bf 0 -profile:v " + spec.profile +
                                " -pix_fmt " + spec.pixelFormat + " " + spec.extra + " -f h264 '" +
                                output.string() + "'";
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "ffmpeg failed: " << command;
    }
    return cache.emplace(spec.key(), cutIntoMessages(readBytes(output))).first->second;
}

// The payload of a `params` message carrying these sets.
inline Bytes paramsPayload(const std::vector<Bytes>& sets) {
    Bytes out;
    for (const auto& set : sets) {
        appendLengthPrefixed(out, set);
    }
    return out;
}

} // namespace orvane::test
