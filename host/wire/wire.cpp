#include "host/wire/wire.h"

#include <algorithm>

namespace orvane {

std::optional<Wire::Kind> Wire::kindFromByte(std::uint8_t byte) {
    if (byte <= static_cast<std::uint8_t>(Kind::previewFrame)) {
        return static_cast<Kind>(byte);
    }
    return std::nullopt;
}

std::uint32_t readUInt32BE(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
           (std::uint32_t{bytes[offset + 2]} << 8) | std::uint32_t{bytes[offset + 3]};
}

namespace {

void appendUInt32BE(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

} // namespace

std::vector<std::uint8_t> encodeMessage(Wire::Kind kind, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> message;
    message.reserve(payload.size() + 5);
    appendUInt32BE(message, static_cast<std::uint32_t>(payload.size() + 1));
    message.push_back(static_cast<std::uint8_t>(kind));
    message.insert(message.end(), payload.begin(), payload.end());
    return message;
}

std::vector<std::uint8_t> encodeParameterSets(std::span<const std::vector<std::uint8_t>> parameterSets) {
    std::vector<std::uint8_t> payload;
    for (const auto& set : parameterSets) {
        appendUInt32BE(payload, static_cast<std::uint32_t>(set.size()));
        payload.insert(payload.end(), set.begin(), set.end());
    }
    return payload;
}

std::optional<std::vector<std::span<const std::uint8_t>>> parseParameterSets(std::span<const std::uint8_t> payload) {
    std::vector<std::span<const std::uint8_t>> sets;
    std::size_t offset = 0;
    while (offset < payload.size()) {
        if (payload.size() - offset < 4) {
            return std::nullopt;
        }
        const std::size_t n = readUInt32BE(payload, offset);
        if (payload.size() - offset - 4 < n) {
            return std::nullopt;
        }
        sets.push_back(payload.subspan(offset + 4, n));
        offset += 4 + n;
    }
    return sets;
}

std::string decodeStatusText(std::span<const std::uint8_t> payload, std::size_t limit) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    const auto bytes = payload.first(std::min(payload.size(), limit));
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            text += static_cast<char>(lead);
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte (excludes overlongs, surrogates and
        // code points above U+10FFFF), as in the Unicode table of well-formed sequences.
        std::size_t length = 0;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            if (lead == 0xF4)
                high = 0x8F;
        }
        if (length == 0) {
            text += kReplacement;
            ++i;
            continue;
        }
        // A maximal prefix of a valid sequence becomes one U+FFFD.
        std::size_t valid = 1;
        while (valid < length && i + valid < bytes.size()) {
            const std::uint8_t b = bytes[i + valid];
            const std::uint8_t lo = valid == 1 ? low : 0x80;
            const std::uint8_t hi = valid == 1 ? high : 0xBF;
            if (b < lo || b > hi) {
                break;
            }
            ++valid;
        }
        if (valid == length) {
            text.append(reinterpret_cast<const char*>(bytes.data() + i), length);
        } else {
            text += kReplacement;
        }
        i += valid;
    }
    return text;
}

} // namespace orvane
