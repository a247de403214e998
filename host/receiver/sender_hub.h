#pragma once
// The sender-independent half of receiving: which sender is current, the demand it was last
// sent, its last status text, and the log lines of its coming and going. The tablet's TLS
// connection and the browser page both report here (see sender.h), so the rules are the same
// for both: the newest sender that proved its key replaces the older one whatever its kind, the
// first demand goes out as soon as a sender becomes current, and only the current sender's
// messages reach decoding. What happens to a message is the pipeline's business; the hub never
// touches the decoder or the camera.
//
// Everything runs on the receiver's queue ("pellix.mac").

#include "host/receiver/sender.h"
#include "host/wire/wire.h"
#include "platform/dispatch/executor.h"
#include "platform/log/log_limiter.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Where the pictures come from, as the dashboard's connection line and the frame-rate log
// line name it: "アプリ" for the tablet's app, "ブラウザ" for the page.
[[nodiscard]] const char* routeLabel(Sender::Kind kind);

class SenderHub final : public SenderInput {
public:
    // What the current sender's messages and comings and goings turn into.
    class Pipeline {
    public:
        virtual ~Pipeline() = default;
        // A sender became current; the hub's own per-sender state (demand, note) is already
        // reset. Expected to reset the stream's state and to decide the first demand.
        virtual void senderConnected() = 0;
        // The current sender ended, or stop() ended it.
        virtual void senderDisconnected() = 0;
        // The current sender's parameter sets, distinct and within the limits of what the host
        // decodes (see video::checkParameterSets).
        virtual void parameterSets(const std::vector<std::vector<std::uint8_t>>& sets) = 0;
        // The current sender's stream was refused for what its parameter sets ask: whatever it
        // had is dropped until sets that pass come.
        virtual void streamRefused() = 0;
        // One access unit: for the camera (only while the demand sent is meeting), or for the
        // dashboard's preview only.
        virtual void picture(const std::vector<std::uint8_t>& unit, bool forCamera) = 0;
        // The sender said its camera stopped: no more pictures are coming.
        virtual void cameraStopped() = 0;
        // A piece of the current sender's microphone.
        virtual void audio(audio::AudioPacket packet) = 0;
    };

    // `pipeline` outlives the hub. `queue` is only used to check the calling context.
    SenderHub(Pipeline& pipeline, std::shared_ptr<dispatch::Executor> queue, std::function<void(std::string_view)> log);

    void senderReady(const std::shared_ptr<Sender>& sender) override;
    void senderMessage(const Sender& from, Wire::Kind kind, std::vector<std::uint8_t> payload) override;
    void senderAudio(const Sender& from, audio::AudioPacket packet) override;
    void senderLink(const Sender& from, SenderLink link) override;
    void senderEnded(const Sender& from) override;

    // Sends `value` to the current sender unless it was the last one sent to it, with the log
    // line of the change. Without a current sender nothing is sent and nothing is kept.
    void sendDemand(Wire::Demand value);
    // Tells the current sender whether some app records from the computer's microphone, unless
    // that was the last word it had; a new sender hears it afresh.
    void sendMicrophoneDemand(bool recording);

    // For quitting: the current sender is cancelled and its end told at once (the transport's
    // report may never come back), and every sender that becomes ready later is cancelled.
    void stop();

    [[nodiscard]] bool connected() const;
    // Which sender is current; for comparing, never for calling.
    [[nodiscard]] const Sender* current() const;
    [[nodiscard]] std::optional<Sender::Kind> currentKind() const;
    // The current sender's last status text; empty for a fresh one.
    [[nodiscard]] const std::string& note() const;
    // What the current sender last said of its link; a fresh sender's is not weak.
    [[nodiscard]] const SenderLink& link() const;
    // The last demand sent to the current sender (kept after it ends, until the next one).
    [[nodiscard]] std::optional<Wire::Demand> demand() const;

private:
    void assertQueue() const;
    void ended();
    void logLimited(std::string_view cause, std::string line);

    Pipeline& pipeline_;
    std::shared_ptr<dispatch::Executor> queue_;
    std::function<void(std::string_view)> log_;
    std::shared_ptr<Sender> current_;
    std::optional<Wire::Demand> demand_;
    std::optional<bool> microphoneDemand_;
    std::string note_;
    SenderLink link_;
    bool stopped_ = false;
    // A sender may say what it likes as often as it likes: its status texts and what is refused
    // of its stream are logged within bounds.
    LogLimiter senderLines_{std::chrono::seconds(1), 10};
};

} // namespace orvane
