#pragma once
// The framed protocol spoken with the iPad over TLS.
//
//   0               4       5
//   +---------------+-------+---------------------------+
//   | length (BE32) | kind  | payload (length - 1 bytes) |
//   +---------------+-------+---------------------------+
//
// 1 <= length <= 8,000,000. params payload: records of [n (BE32)][n bytes], filling it exactly.
// frame / previewFrame payload: one H.264 access unit, each NAL unit prefixed by its BE32 size.
// status payload: UTF-8 text. demand payload: one byte.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvane {

struct Wire {
    enum class Kind : std::uint8_t { params = 0, frame = 1, status = 2, demand = 3, previewFrame = 4 };
    enum class Demand : std::uint8_t { idle = 0, meeting = 1, preview = 2 };

    // The host's TCP port, which the pairing link does not carry: the tablet and orvane-send
    // connect to it.
    static constexpr std::uint16_t port = 47823;
    static constexpr std::uint32_t maxMessageLength = 8'000'000;
    static constexpr std::size_t statusByteLimit = 300;

    // A kind byte names one of the five kinds only when it is 0 to 4.
    static std::optional<Kind> kindFromByte(std::uint8_t byte);
};

// The big-endian number in the 4 bytes at `offset` (the caller guarantees they exist).
std::uint32_t readUInt32BE(std::span<const std::uint8_t> bytes, std::size_t offset);

std::vector<std::uint8_t> encodeMessage(Wire::Kind kind, std::span<const std::uint8_t> payload);

// The payload of a params message: each set as one record, in the order given.
std::vector<std::uint8_t> encodeParameterSets(std::span<const std::vector<std::uint8_t>> parameterSets);

// The records of a params payload, as views into it, or nothing when they do not fill it exactly.
std::optional<std::vector<std::span<const std::uint8_t>>> parseParameterSets(std::span<const std::uint8_t> payload);

// At most the first `limit` bytes as UTF-8, each invalid or truncated sequence replaced by U+FFFD.
std::string decodeStatusText(std::span<const std::uint8_t> payload, std::size_t limit = Wire::statusByteLimit);

} // namespace orvane
