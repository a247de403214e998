#pragma once
// What travels on the sender page's WebSocket. Every message is binary; a text message ends the
// connection. First the host proves nothing and the page proves its token:
//
//   host -> page, challenge (37 to 292 bytes)
//   0        4     5                          37
//   +--------+-----+--------------------------+--------------------------------+
//   | "OVSP" | 01  | nonce (32 random bytes)  | computer name (UTF-8, <= 255 B) |
//   +--------+-----+--------------------------+--------------------------------+
//
//   page -> host, answer (exactly 37 bytes)
//   0        4     5                                         37
//   +--------+-----+-----------------------------------------+
//   | "OVSP" | 01  | HMAC-SHA256(key = token, data = nonce)   |
//   +--------+-----+-----------------------------------------+
//
// After a right answer each message in either direction is exactly one message of the wire (see
// host/wire/wire.h): [length BE32][kind][payload], length = message size - 4, within the wire's
// limits. The host's first one is the demand.

#include "host/web/page_token.h"
#include "host/wire/wire.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::web {

inline constexpr std::string_view kHandshakeMagic = "OVSP";
inline constexpr std::uint8_t kHandshakeVersion = 1;
inline constexpr std::size_t kHandshakeHeader = 5;
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kAnswerMessageBytes = kHandshakeHeader + kAnswerBytes;
// The largest message the page may send: one whole wire message.
inline constexpr std::size_t kMaxPageMessageBytes = 4 + std::size_t{Wire::maxMessageLength};

// The name is cut at a character boundary to fit.
std::vector<std::uint8_t> encodeChallenge(std::span<const std::uint8_t> nonce, std::string_view computerName);

// The 32 answer bytes, or nothing when the message is not an answer.
std::optional<std::span<const std::uint8_t>> parseAnswer(std::span<const std::uint8_t> message);

struct PageMessage {
    Wire::Kind kind;
    std::vector<std::uint8_t> payload;
};

enum class MessageProblem { tooShort, lengthMismatch, tooLong, unknownKind };

struct ParsedMessage {
    std::optional<PageMessage> message;
    MessageProblem problem = MessageProblem::tooShort; // meaningful without a message
};

// One WebSocket message as one wire message.
ParsedMessage parsePageMessage(std::span<const std::uint8_t> bytes);

std::string_view describe(MessageProblem problem);

} // namespace orvane::web
