#include "host/web/page_protocol.h"

#include <algorithm>

namespace orvane::web {

namespace {

bool hasHeader(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= kHandshakeHeader &&
           std::equal(kHandshakeMagic.begin(), kHandshakeMagic.end(), bytes.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }) &&
           bytes[4] == kHandshakeVersion;
}

// The longest prefix of at most `limit` bytes that does not split a UTF-8 sequence.
std::size_t utf8Prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return text.size();
    }
    std::size_t end = limit;
    while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return end;
}

} // namespace

std::vector<std::uint8_t> encodeChallenge(std::span<const std::uint8_t> nonce, std::string_view computerName) {
    std::vector<std::uint8_t> out(kHandshakeMagic.begin(), kHandshakeMagic.end());
    out.push_back(kHandshakeVersion);
    out.insert(out.end(), nonce.begin(), nonce.end());
    const auto name = computerName.substr(0, utf8Prefix(computerName, kMaxNameBytes));
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

std::optional<std::span<const std::uint8_t>> parseAnswer(std::span<const std::uint8_t> message) {
    if (message.size() != kAnswerMessageBytes || !hasHeader(message)) {
        return std::nullopt;
    }
    return message.subspan(kHandshakeHeader);
}

ParsedMessage parsePageMessage(std::span<const std::uint8_t> bytes) {
    ParsedMessage parsed;
    if (bytes.size() < 5) {
        parsed.problem = MessageProblem::tooShort;
        return parsed;
    }
    const std::uint32_t length = readUInt32BE(bytes, 0);
    if (length > Wire::maxMessageLength) {
        parsed.problem = MessageProblem::tooLong;
        return parsed;
    }
    if (length != bytes.size() - 4) {
        parsed.problem = MessageProblem::lengthMismatch;
        return parsed;
    }
    const auto kind = Wire::kindFromByte(bytes[4]);
    if (!kind) {
        parsed.problem = MessageProblem::unknownKind;
        return parsed;
    }
    parsed.message = PageMessage{*kind, std::vector<std::uint8_t>(bytes.begin() + 5, bytes.end())};
    return parsed;
}

std::string_view describe(MessageProblem problem) {
    switch (problem) {
    case MessageProblem::tooShort:
        return "too short";
    case MessageProblem::lengthMismatch:
        return "length does not match";
    case MessageProblem::tooLong:
        return "too long";
    case MessageProblem::unknownKind:
        return "unknown kind";
    }
    return "malformed";
}

} // namespace orvane::web
