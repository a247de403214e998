#pragma once
// A sender is one source of the camera's stream: the tablet's TLS connection, or a browser page
// on the sender page's WebSocket. Both feed the one decode path. The newest sender that proved
// its key is the current one; the demand goes to it, and only its messages are decoded.
//
// Every call in both directions happens on the receiver's queue ("pellix.mac"). A sender whose
// transport runs on another thread posts to that queue before it calls into SenderInput.

#include "host/audio/audio_packet.h"
#include "host/wire/wire.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace orvane {

// What a sender says of its link: it sends below its starting rate because the link carries no
// more (a phone on a weak Wi-Fi), and at what rate it sends now.
struct SenderLink {
    bool weak = false;
    std::uint32_t bitsPerSecond = 0;
    bool operator==(const SenderLink&) const = default;
};

class Sender {
public:
    // Which texts the log and the screen use for it.
    enum class Kind { tablet, page };

    virtual ~Sender() = default;
    [[nodiscard]] virtual Kind kind() const = 0;
    // One whole wire message (see encodeMessage), queued in order; the outcome is not reported.
    virtual void send(std::vector<std::uint8_t> message) = 0;
    // Whether some app records from the computer's microphone that this sender feeds. Only a
    // sender that has a microphone (the page) tells its device; the tablet's wire has no word
    // for it, so the default does nothing.
    virtual void sendMicrophoneDemand(bool /*recording*/) {}
    // Idempotent. The sender ends; its transport then reports the end through senderEnded.
    virtual void cancel() = 0;
};

// Where senders deliver what they receive.
class SenderInput {
public:
    virtual ~SenderInput() = default;
    // The sender proved its key: it becomes the current one and any other is cancelled.
    virtual void senderReady(const std::shared_ptr<Sender>& sender) = 0;
    // One message of the wire's kinds, already framed and within the wire's limits. Ignored
    // unless `from` is the current sender.
    virtual void senderMessage(const Sender& from, Wire::Kind kind, std::vector<std::uint8_t> payload) = 0;
    // A piece of the sender's microphone (only the page has one). Ignored unless `from` is the
    // current sender.
    virtual void senderAudio(const Sender& from, audio::AudioPacket packet) = 0;
    // What the sender says of its link (only the page measures it). Ignored unless `from` is the
    // current sender.
    virtual void senderLink(const Sender& from, SenderLink link) = 0;
    // The sender closed, failed or was cancelled. Nothing more comes from it.
    virtual void senderEnded(const Sender& from) = 0;
};

// A way in for senders other than the tablet's listener (the sender page's listener). The
// receiver keeps it while it listens; releasing it closes it and everything it let in.
class SenderSource {
public:
    virtual ~SenderSource() = default;
};

} // namespace orvane
