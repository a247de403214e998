#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "host/audio/microphone_output.h"

namespace orvane::audio {

struct PipeWireMicrophoneOptions {
    std::string nodeName = "orvane.microphone";
    std::string description = "Orvane マイク（スマートフォン）";
    // Empty: the user's daemon as libpipewire finds it. Otherwise a socket name in
    // XDG_RUNTIME_DIR or an absolute socket path.
    std::string remote;
    // How long create() waits for the daemon to register the node.
    std::chrono::milliseconds registerTimeout{5000};
};

// The phone's microphone as a PipeWire node: media.class Audio/Source, media.role Communication,
// F32 mono at 48 kHz, listed by its description from creation on so that apps can pick it before
// any sound comes (it plays silence until then). It comes with a clock of its own, a timer driver
// of the lowest priority in the node's scheduling group: alone with the apps that record, the
// node runs on it; linked to a sound card in one graph, it follows the card. It asks for a
// quantum of 10 ms, which PipeWire rounds down to 256 samples where it keeps quanta at powers of
// two.
//
// Threads: every PipeWire object lives on a private pw_thread_loop ("pellix.mic": Linux refuses
// thread names over 15 characters, and the loop's thread would keep its creator's), where the
// feed hears of recording starts and stops (the stream entering STREAMING, or leaving it for
// PAUSED or an error); the feed is read on PipeWire's real-time data thread. Destruction tells
// the feed nothing more.
class PipeWireMicrophone final : public MicrophoneOutput {
public:
    // Connects to the daemon and publishes the node; fails with the reason when no daemon answers
    // or the node is refused. Never throws.
    static OutputResult create(MicrophoneFeed& feed, PipeWireMicrophoneOptions options = {});
    ~PipeWireMicrophone() override;
    PipeWireMicrophone(const PipeWireMicrophone&) = delete;
    PipeWireMicrophone& operator=(const PipeWireMicrophone&) = delete;

    bool isRecording() const override;
    // False once the daemon went away (recording then ends); the owner makes a new one.
    bool isConnected() const;
    std::uint32_t nodeId() const;

private:
    struct Impl;
    explicit PipeWireMicrophone(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The factory for Microphone: a PipeWire node with these options.
OutputFactory pipeWireMicrophone(PipeWireMicrophoneOptions options = {});

} // namespace orvane::audio
