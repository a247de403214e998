// The sender page's WebSocket message path: arbitrary bytes cut into messages, the first taken as
// the answer to the challenge, the rest as wire messages or pieces of the microphone, and each one
// that passes handed on as the receiver takes it (parameter sets, status text, audio packets). A
// crash, a hang or a sanitizer report is a finding; refusing a message is the expected outcome of
// bad input.

#include "host/web/page_protocol.h"
#include "host/web/page_token.h"

#include <algorithm>
#include <array>
#include <cstdlib>

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string token = web::pageToken(std::array<std::uint8_t, 32>{});
    static const std::array<std::uint8_t, web::kNonceBytes> nonce{1, 2, 3};
    std::span<const std::uint8_t> rest(data, size);
    bool first = true;
    // Each message: one length byte (times 7, so larger messages occur too), then its bytes.
    while (!rest.empty()) {
        const std::size_t length = std::min<std::size_t>(std::size_t{rest[0]} * 7, rest.size() - 1);
        const auto message = rest.subspan(1, length);
        rest = rest.subspan(1 + length);
        if (first) {
            first = false;
            if (const auto answer = web::parseAnswer(message)) {
                if (web::answerMatches(token, nonce, *answer)) {
                    std::abort(); // a forged answer must never pass
                }
            }
            continue;
        }
        const auto parsed = web::parsePageMessage(message);
        if (int{parsed.message.has_value()} + int{parsed.audio.has_value()} + int{parsed.link.has_value()} > 1) {
            std::abort(); // one message is one thing
        }
        if (parsed.link) {
            // Written back byte for byte.
            const auto again = web::encodeLinkReport(*parsed.link);
            if (!std::equal(again.begin(), again.end(), message.begin(), message.end())) {
                std::abort();
            }
            continue;
        }
        if (parsed.audio) {
            // Within its bounds, and written back byte for byte.
            const auto& packet = *parsed.audio;
            if (packet.data.empty() || message.size() - 5 > web::kMaxAudioPayloadBytes ||
                (packet.codec == audio::AudioPacket::Codec::pcm16 &&
                 (packet.data.size() % 2 != 0 || packet.sampleRate < web::kMinPcmSampleRate ||
                  packet.sampleRate > web::kMaxPcmSampleRate))) {
                std::abort();
            }
            const auto again = web::encodeAudioMessage(packet);
            if (!std::equal(again.begin(), again.end(), message.begin(), message.end())) {
                std::abort();
            }
            continue;
        }
        if (!parsed.message) {
            continue;
        }
        if (parsed.message->payload.size() + 5 != message.size()) {
            std::abort();
        }
        switch (parsed.message->kind) {
        case Wire::Kind::params:
            (void)parseParameterSets(parsed.message->payload);
            break;
        case Wire::Kind::status:
            (void)decodeStatusText(parsed.message->payload);
            break;
        default:
            break;
        }
    }
    return 0;
}
