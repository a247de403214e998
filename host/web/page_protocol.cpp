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

std::int64_t readInt64BE(std::span<const std::uint8_t> bytes, std::size_t offset) {
    const std::uint64_t high = readUInt32BE(bytes, offset);
    const std::uint64_t low = readUInt32BE(bytes, offset + 4);
    return static_cast<std::int64_t>((high << 32) | low);
}

void appendBE(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

constexpr std::size_t kCaptureTimeBytes = 8;
constexpr std::size_t kPcmHeaderBytes = kCaptureTimeBytes + 4;
constexpr std::size_t kLinkReportBytes = 5;

// A kind 5 or 6 payload as a packet, or the reason it is not one.
ParsedMessage parseAudio(PageKind kind, std::span<const std::uint8_t> payload) {
    ParsedMessage parsed;
    const std::size_t header = kind == PageKind::audioOpus ? kCaptureTimeBytes : kPcmHeaderBytes;
    if (payload.size() > kMaxAudioPayloadBytes) {
        parsed.problem = MessageProblem::audioTooLong;
        return parsed;
    }
    if (payload.size() < header) {
        parsed.problem = MessageProblem::audioTooShort;
        return parsed;
    }
    const auto data = payload.subspan(header);
    if (data.empty()) {
        parsed.problem = MessageProblem::audioEmpty;
        return parsed;
    }
    audio::AudioPacket packet;
    packet.captureMicros = readInt64BE(payload, 0);
    if (kind == PageKind::audioPcm) {
        packet.codec = audio::AudioPacket::Codec::pcm16;
        packet.sampleRate = readUInt32BE(payload, kCaptureTimeBytes);
        if (packet.sampleRate < kMinPcmSampleRate || packet.sampleRate > kMaxPcmSampleRate) {
            parsed.problem = MessageProblem::badSampleRate;
            return parsed;
        }
        if (data.size() % 2 != 0) {
            parsed.problem = MessageProblem::oddPcmBytes;
            return parsed;
        }
    } else {
        packet.codec = audio::AudioPacket::Codec::opus;
        packet.sampleRate = 48000;
    }
    packet.data.assign(data.begin(), data.end());
    parsed.audio = std::move(packet);
    return parsed;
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
    const auto payload = bytes.subspan(5);
    if (bytes[4] == static_cast<std::uint8_t>(PageKind::audioOpus) ||
        bytes[4] == static_cast<std::uint8_t>(PageKind::audioPcm)) {
        return parseAudio(static_cast<PageKind>(bytes[4]), payload);
    }
    if (bytes[4] == static_cast<std::uint8_t>(PageKind::linkReport)) {
        if (payload.size() != kLinkReportBytes || payload[0] > 1) {
            parsed.problem = MessageProblem::badLinkReport;
            return parsed;
        }
        parsed.link = SenderLink{.weak = payload[0] == 1, .bitsPerSecond = readUInt32BE(payload, 1)};
        return parsed;
    }
    const auto kind = Wire::kindFromByte(bytes[4]);
    if (!kind) {
        parsed.problem = MessageProblem::unknownKind;
        return parsed;
    }
    parsed.message = PageMessage{*kind, std::vector<std::uint8_t>(payload.begin(), payload.end())};
    return parsed;
}

std::vector<std::uint8_t> encodeMicrophoneDemand(bool recording) {
    std::vector<std::uint8_t> out = {0, 0, 0, 2, static_cast<std::uint8_t>(PageKind::microphoneDemand)};
    out.push_back(recording ? 1 : 0);
    return out;
}

std::vector<std::uint8_t> encodePictureAck(std::uint32_t handled) {
    std::vector<std::uint8_t> out = {0, 0, 0, 5, static_cast<std::uint8_t>(PageKind::pictureAck)};
    appendBE(out, handled, 4);
    return out;
}

std::vector<std::uint8_t> encodeLinkReport(const SenderLink& link) {
    std::vector<std::uint8_t> out = {0, 0, 0, 1 + kLinkReportBytes, static_cast<std::uint8_t>(PageKind::linkReport)};
    out.push_back(link.weak ? 1 : 0);
    appendBE(out, link.bitsPerSecond, 4);
    return out;
}

std::vector<std::uint8_t> encodeAudioMessage(const audio::AudioPacket& packet) {
    const bool pcm = packet.codec == audio::AudioPacket::Codec::pcm16;
    const std::size_t payload = (pcm ? kPcmHeaderBytes : kCaptureTimeBytes) + packet.data.size();
    std::vector<std::uint8_t> out;
    out.reserve(5 + payload);
    appendBE(out, payload + 1, 4);
    out.push_back(static_cast<std::uint8_t>(pcm ? PageKind::audioPcm : PageKind::audioOpus));
    appendBE(out, static_cast<std::uint64_t>(packet.captureMicros), 8);
    if (pcm) {
        appendBE(out, packet.sampleRate, 4);
    }
    out.insert(out.end(), packet.data.begin(), packet.data.end());
    return out;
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
    case MessageProblem::audioTooShort:
        return "audio header too short";
    case MessageProblem::audioTooLong:
        return "audio packet too long";
    case MessageProblem::audioEmpty:
        return "audio packet empty";
    case MessageProblem::oddPcmBytes:
        return "odd PCM byte count";
    case MessageProblem::badSampleRate:
        return "sample rate out of range";
    case MessageProblem::badLinkReport:
        return "link report malformed";
    }
    return "malformed";
}

} // namespace orvane::web
