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
// After a right answer each message in either direction is exactly one message framed as the wire
// frames them (see host/wire/wire.h): [length BE32][kind][payload], length = message size - 4,
// within the wire's limits. The host's first one is the demand. Besides the wire's kinds 0 to 4,
// the page's socket carries the phone's microphone, which the tablet's wire has no word for:
//
//   kind 5, audioOpus, page -> host (payload 9 bytes to 16 KiB)
//   0                             8
//   +-----------------------------+---------------------------------------------+
//   | captureMicros (signed BE64) | one Opus packet (mono, 48 kHz, 10 or 20 ms)  |
//   +-----------------------------+---------------------------------------------+
//
//   kind 6, audioPcm, page -> host (payload 14 bytes to 16 KiB)
//   0                             8                      12
//   +-----------------------------+----------------------+---------------------------------+
//   | captureMicros (signed BE64) | sampleRate (BE32,    | s16le mono samples (whole ones, |
//   |                             | 8000 to 96000)       | at least one)                   |
//   +-----------------------------+----------------------+---------------------------------+
//
//   kind 7, microphoneDemand, host -> page: one byte, 1 while some app records from the
//   computer's microphone, else 0.
//
// captureMicros is the page's performance.now() in microseconds when the packet's first sample
// was captured, as well as the page can tell.
//
// A phone's Wi-Fi hides seconds of video in its own TCP buffer and the router's queue, where
// the page's bufferedAmount never sees it. So the host says when each picture is done with, and
// the page keeps what is in flight short (see host/web/page/link.js):
//
//   kind 8, pictureAck, host -> page: how many pictures (kinds 1 and 4) of this connection the
//   host has taken off the socket and handled, decoded or dropped, as BE32 (1 for the first).
//   Sent after each one, in order.
//
//   kind 9, linkReport, page -> host (payload exactly 5 bytes)
//   0                1
//   +----------------+-----------------------------------------------+
//   | weak (0 or 1)  | the page's bitrate now, bit/s (BE32)          |
//   +----------------+-----------------------------------------------+
//   weak is 1 while the page sends below its starting rate because the link carries no more.
//   Sent when that changes.

#include "host/audio/audio_packet.h"
#include "host/receiver/sender.h"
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

// The page socket's own kinds, after the wire's five.
enum class PageKind : std::uint8_t { audioOpus = 5, audioPcm = 6, microphoneDemand = 7, pictureAck = 8, linkReport = 9 };
// A packet is 10 or 20 ms: even 20 ms of PCM at 96 kHz is 3840 bytes, so anything near this is
// not a packet of the page's but a stream of stored-up sound that would only add delay.
inline constexpr std::size_t kMaxAudioPayloadBytes = 16 * 1024;
inline constexpr std::uint32_t kMinPcmSampleRate = 8000;
inline constexpr std::uint32_t kMaxPcmSampleRate = 96000;

// The name is cut at a character boundary to fit.
std::vector<std::uint8_t> encodeChallenge(std::span<const std::uint8_t> nonce, std::string_view computerName);

// The 32 answer bytes, or nothing when the message is not an answer.
std::optional<std::span<const std::uint8_t>> parseAnswer(std::span<const std::uint8_t> message);

struct PageMessage {
    Wire::Kind kind;
    std::vector<std::uint8_t> payload;
};

enum class MessageProblem {
    tooShort,
    lengthMismatch,
    tooLong,
    unknownKind,
    audioTooShort, // no room for the header of its kind
    audioTooLong,  // above kMaxAudioPayloadBytes
    audioEmpty,    // an Opus packet of no bytes, or PCM without a sample
    oddPcmBytes,   // half a sample
    badSampleRate, // outside kMinPcmSampleRate..kMaxPcmSampleRate
    badLinkReport, // not 5 bytes, or a flag other than 0 and 1
};

// A wire message, a piece of the microphone or a word on the link when it passed; else the
// problem.
struct ParsedMessage {
    std::optional<PageMessage> message;
    std::optional<audio::AudioPacket> audio;
    std::optional<SenderLink> link;
    MessageProblem problem = MessageProblem::tooShort; // meaningful without any
    [[nodiscard]] bool passed() const { return message || audio || link; }
};

// One WebSocket message from the page: a wire message (kinds 0 to 4), an audio packet (5, 6) or
// a link report (9). The host's own kinds 7 and 8 are not ones the page may send.
ParsedMessage parsePageMessage(std::span<const std::uint8_t> bytes);

// The whole message that tells the page whether to capture its microphone (kind 7).
std::vector<std::uint8_t> encodeMicrophoneDemand(bool recording);

// The whole message that tells the page `handled` pictures are done with (kind 8).
std::vector<std::uint8_t> encodePictureAck(std::uint32_t handled);

// The whole message the page sends for `link` (kind 9), as parsePageMessage reads it back.
std::vector<std::uint8_t> encodeLinkReport(const SenderLink& link);

// The whole message the page sends for `packet` (kind 5 or 6), as parsePageMessage reads it back.
std::vector<std::uint8_t> encodeAudioMessage(const audio::AudioPacket& packet);

std::string_view describe(MessageProblem problem);

} // namespace orvane::web
