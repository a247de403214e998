#pragma once
// The host's one controller. Its state has three parts, each owned by one context:
//   model()       the observable fields the screen reads (main thread), see receiver_model.h
//   mainState()   plain main-thread fields (preview views, start and activation flags)
//   queueState()  everything that touches the listener, the decoder or the virtual camera, on
//                 `queue` ("pellix.mac")
//   senders_      which sender is current, its demand and its last status (sender_hub.h), on
//                 `queue`; senders reach it through senderInput()
// Values cross only by asynchronous hand-off: onMain() one way, queue->post() the other. No
// locks; the accessors assert the context in Debug builds.
//
// The operations are implemented in several files of this folder, one per concern:
//   receiver.cpp             construction, onMain, the state accessors
//   receiver_model.cpp       the screen's model and the status input built from it
//   receiver_messages.cpp    what the current sender's messages and comings and goings do
//   receiver_connection.cpp  startListening and the listener handlers
//   sender_hub.cpp           the current sender, the demand sent to it, its log lines
//   tablet_sender.cpp        the tablet's TLS connection as a sender
//   receiver_video.cpp       parameter sets, decoding, routing, preview hand-off
//   receiver_demand.cpp      refreshDemand
//   receiver_meter.cpp       meterTick, applyMeter
//   receiver_status.cpp      refreshStatus
//   receiver_start.cpp       the start and stop steps and the extension activation answers

#include "host/audio/microphone.h"
#include "host/receiver/receiver_model.h"
#include "host/receiver/sender_hub.h"
#include "host/receiver/stream_decoder.h"
#include "host/wire/wire.h"
#include "platform/dispatch/executor.h"
#include "platform/dispatch/subject.h"
#include "platform/net/connection.h"
#include "platform/surface/surface_ref.h"
#include "platform/video/ffmpeg_decoder.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::camera {
class CameraClient;
class CameraSystem;
class PictureSink;
} // namespace orvane::camera
namespace orvane::defaults {
class Store;
}
namespace orvane::system {
class ExtensionActivator;
class Activity;
} // namespace orvane::system
namespace orvane::test {
struct ReceiverProbe;
}

namespace orvane {

// What the receiver uses of the outside world. The application fills in the real ones; tests
// replace a seam only where the real component cannot be made deterministic.
struct ReceiverServices {
    // Required: the main thread's executor.
    std::shared_ptr<dispatch::MainThread> main;
    // The serial queue; default: a SerialQueue labelled "pellix.mac".
    std::shared_ptr<dispatch::Executor> queue;
    // Seconds on the absolute clock (as a double); default: the system clock.
    std::function<double()> absoluteTime;
    // The current date for usage days; default: the system clock.
    std::function<std::chrono::system_clock::time_point()> currentDate;
    // Where log lines go, one whole line per call, from the main thread and from the queue
    // alike. The application writes them to the log file; tests keep them in memory. Default:
    // nothing is logged.
    std::function<void(std::string_view line)> log;
    // User defaults (usage counts). May be null: usage then starts empty and is not saved.
    std::shared_ptr<defaults::Store> defaults;
    // The virtual camera as the host sees it. May be null: no camera device exists.
    std::shared_ptr<camera::CameraSystem> camera;
    // Where every call into `camera` runs: those calls may wait on the camera process, so they
    // never run on `queue`. Default: a SerialQueue labelled "pellix.camera". Given `queue`
    // itself, the calls are made in place (tests that pump one queue by hand).
    std::shared_ptr<dispatch::Executor> cameraQueue;
    // Makes the decoder for each new stream format. Software decoding with FFmpeg; another
    // kind of decoder is chosen here and nowhere else.
    video::DecoderFactory decoderFactory = video::FfmpegDecoder::factory();

    // Pairing and network.
    std::function<std::optional<std::vector<std::uint8_t>>()> loadOrCreatePairingKey;
    // May wait on the system bus for seconds: it runs on `nameQueue`, never on `queue`.
    std::function<std::optional<std::string>()> localHostName;
    // Where localHostName runs. Default: a SerialQueue labelled "pellix.name", made when
    // listening starts. Given `queue` itself, it runs there (tests that pump one queue by hand).
    std::shared_ptr<dispatch::Executor> nameQueue;
    std::function<net::ListenerResult(const std::vector<std::uint8_t>& key, std::uint16_t port)> makeListener;
    std::uint16_t listenerPort = Wire::port;
    // The sender page's listener, made on the queue once the computer's name is known, with the
    // pairing key and that name. Its senders report to `input` on `queue`. `link` is what the second QR
    // code carries; `error` says why there is no source. While the source lives, it gives
    // `linkChanged` the link anew (from any thread) when the computer moves to another network.
    // Null: no sender page.
    struct PageSource {
        std::unique_ptr<SenderSource> source;
        std::optional<std::string> link;
        std::string error;
    };
    std::function<PageSource(const std::vector<std::uint8_t>& key, const std::string& hostName,
                             std::shared_ptr<SenderInput> input, std::shared_ptr<dispatch::Executor> queue,
                             std::function<void(const std::optional<std::string>&)> linkChanged)>
        makePageListener;

    // Makes the computer's microphone that the page's sound feeds, once, when listening starts;
    // `onDemand` may run on any thread. Null: no microphone (the page's sound is dropped).
    std::function<std::unique_ptr<audio::Microphone>(audio::Microphone::DemandHandler onDemand)> makeMicrophone;

    // Whether a Sidecar display is attached; default: the platform display list (empty on Linux).
    std::function<bool()> sidecarDisplayPresent;

    // The extension activation and the process activity of the start step; may be null.
    std::shared_ptr<system::ExtensionActivator> activator;
    std::function<std::unique_ptr<system::Activity>()> beginActivity;
};

// The defaults key of the framing setting; its value is a framingModeName.
inline constexpr std::string_view kFramingModeKey = "pictureFraming";

class Receiver : public std::enable_shared_from_this<Receiver>, private SenderHub::Pipeline {
private:
    // Declared before the fields that refer to them.
    ReceiverServices services_;
    ReceiverModel model_;
    SenderHub senders_;

public:
    explicit Receiver(ReceiverServices services);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // What the screen sees: the observable fields, the preview pictures and the way back for
    // the preview views. Shares ownership of the receiver.
    [[nodiscard]] std::shared_ptr<ReceiverModel> model() { return {shared_from_this(), &model_}; }

    // ---- Plain fields, main thread ----------------------------------------------------------
    struct MainState {
        std::set<const void*> previewWindows;
        bool extensionWasPending = false;
        bool started = false;
        std::unique_ptr<system::Activity> activity;
    };

    // ---- Plain fields, queue ----------------------------------------------------------------
    struct QueueState {
        bool dashboardVisible = false;
        std::int64_t meetingFramesThisSecond = 0;
        double lastPreview = 0;
        std::shared_ptr<net::Listener> listener;
        // The pairing link needs all three: the key, a listener that is ready, and the host
        // name, which is looked up off this queue and may come after the listener.
        std::vector<std::uint8_t> pairingKey;
        bool listenerReady = false;
        std::optional<std::string> hostName;
        // Where the host name is looked up (ReceiverServices::nameQueue, or one of our own).
        std::shared_ptr<dispatch::Executor> nameQueue;
        std::unique_ptr<SenderSource> pageListener;
        // The current sender's stream up to its decoded pictures (made with the receiver).
        std::unique_ptr<StreamDecoder> stream;
        // The computer's microphone, fed by the current sender's sound (made by startListening).
        std::shared_ptr<audio::Microphone> microphone;
        bool microphoneAsked = false;
        // Some app records from it, as last reported.
        bool microphoneRecording = false;
        std::int64_t audioPacketsThisSecond = 0;
        // A sender's undecodable sound is logged once per sender.
        bool audioProblemLogged = false;
        std::shared_ptr<camera::PictureSink> sink;
        double lastSinkTry = 0;
        // The camera device that an app was last read to have open; a device of another
        // identifier that no app has open means the camera process restarted under the app.
        std::optional<std::uint32_t> cameraHeldOn;
        // The dashboard asks the user to turn the camera off and on in the meeting app.
        bool restartNotice = false;
        // The camera's side of things, spoken to off this queue; made on first use.
        std::shared_ptr<camera::CameraClient> camera;
        // A preview picture is on its way to the main thread; newer ones wait in the slot.
        bool previewPosted = false;
        std::int64_t framesThisSecond = 0;
        std::unique_ptr<dispatch::Timer> meter;
        std::vector<std::int64_t> fpsLog;
        bool inUseUnknownLogged = false;
        std::int64_t quietSeconds = 5;
        // Set by stop(): nothing new is started afterwards.
        bool stopped = false;
    };

    // ---- Contexts ---------------------------------------------------------------------------
    [[nodiscard]] const std::shared_ptr<dispatch::Executor>& queue() const { return services_.queue; }
    [[nodiscard]] const std::shared_ptr<dispatch::MainThread>& mainThread() const { return services_.main; }

    // Hands `work` to the main thread; it runs there later with the receiver, which it keeps
    // alive until then. Values computed on the queue must be captured by copy.
    void onMain(std::function<void(Receiver&)> work);

    // ---- Senders ----------------------------------------------------------------------------
    // Where every sender reports, the tablet's connection and the page alike. The calls must be
    // made on queue(): a transport that runs on a thread of its own posts there first. Holding
    // it holds the receiver; a transport keeps it as a weak_ptr so that it never outlives it.
    [[nodiscard]] std::shared_ptr<SenderInput> senderInput() { return {shared_from_this(), &senders_}; }
    // The current sender as the queue sees it: connected, kind, demand and note. Queue only.
    [[nodiscard]] const SenderHub& senders() const;

    // ---- Listener (queue) -------------------------------------------------------------------
    // Opens the listener and starts the meter at once; the host name is asked for meanwhile
    // and the link appears once both the listener and the name are there.
    void startListening();
    void listenerStateChanged(net::Listener::State state, const std::string& error);
    void hostNameFound(const std::optional<std::string>& name);
    // Makes an accepted TLS connection a tablet sender.
    void acceptConnection(const std::shared_ptr<net::Connection>& connection);

    // ---- Stream format, decoding and routing (queue) ----------------------------------------
    // Decodes one access unit and routes its picture, if it makes one.
    void decodeFrame(const std::vector<std::uint8_t>& payload, bool forCamera);
    void routeFrame(const surface::SurfaceRef& picture, bool forCamera);
    void openSink();
    // Hands the picture to the preview; only the newest waits while one is on its way.
    void offerPreview(const surface::SurfaceRef& picture);
    void postPreview();

    // ---- Preview hand-off (main) ------------------------------------------------------------
    void publishPreview(const surface::SurfaceRef& picture);
    void clearPreview();
    void setPreviewWindow(bool visible, const void* view);
    // The user's choice: kept in the defaults, then the decoder frames its next picture so.
    void setFramingMode(video::FramingMode mode);

    // ---- Microphone (queue) ------------------------------------------------------------------
    void startMicrophone();
    void microphoneDemandChanged(bool recording);

    // ---- Demand policy (queue) --------------------------------------------------------------
    // Asks the camera for a fresh reading and decides on the last one it gave (a new answer
    // decides again when it comes). Returns whether the camera counts as in use.
    bool refreshDemand();
    bool applyDemand();
    // The camera client, made on first use; null without a camera system.
    camera::CameraClient* cameraClient();
    void cameraReadingChanged();
    // Gives the writer back to the camera queue, where stopping its stream may wait.
    void releaseSink();
    // The writer's camera process is gone: logged, dropped, and the next camera picture opens a
    // writer on the process that replaces it.
    void sinkLost(const std::string& reason);
    // Whether an app that had the camera open lost it to a restart of the camera process.
    void followCameraProcess();

    // ---- Meter ------------------------------------------------------------------------------
    void meterTick(); // queue
    struct MeterValues {
        bool connected = false;
        bool phone = false; // the current sender is the page
        bool microphoneLive = false; // its sound reached the microphone this second
        bool linkWeak = false;       // the sender sends less than it would because of its link
        std::optional<std::string> microphoneFailure; // the microphone could not be made
        std::int64_t frames = 0;
        std::string label;
        std::string noteSuffix;
        bool live = false;
        bool isStart = false;
        bool inUse = false;
        std::optional<std::string> name;
        std::string outputProblems;
    };
    void applyMeter(const MeterValues& values); // main

    // ---- Status (main) ----------------------------------------------------------------------
    void refreshStatus(std::optional<std::int64_t> frames = std::nullopt);

    // ---- Start and stop steps and extension activation answers (main) ------------------------
    void start();
    // The ordered stop, for quitting: the listener and the current sender are cancelled,
    // the meter ends, the sink stream and the decoder go, then, back on the main thread, the
    // idle inhibitor is released and `done` runs. The receiver starts nothing afterwards.
    void stop(std::function<void()> done = {});
    void stopOnQueue(); // queue
    int activationReplacingExtension();
    void activationNeedsUserApproval();
    void activationFinished(int result);
    void activationFailed(const std::string& description);
    // The Setup page's answer to a failed activation: the step waits again and the activation
    // runs once more. Only in the action state that a failure left.
    void retryActivation();

private:
    // Test support reads and arranges the state that no seam shows (the per-second counters,
    // the writer, the decoder), in the state's own context like the receiver itself.
    friend struct test::ReceiverProbe;

    // The only way to either half of the state. Debug builds abort when called from the wrong
    // context.
    [[nodiscard]] MainState& mainState();
    [[nodiscard]] const MainState& mainState() const;
    [[nodiscard]] QueueState& queueState();
    [[nodiscard]] const QueueState& queueState() const;

    // What the current sender's messages do (SenderHub::Pipeline, queue).
    void senderConnected() override;
    void senderDisconnected() override;
    void parameterSets(const std::vector<std::vector<std::uint8_t>>& sets) override;
    void streamRefused() override;
    void picture(const std::vector<std::uint8_t>& unit, bool forCamera) override;
    void cameraStopped() override;
    void audio(audio::AudioPacket packet) override;

    void lookUpHostName();
    void publishPairingLink();
    void showCannotPair();
    void startPageListener();
    void pageLinkChanged(const std::optional<std::string>& link);

    double now() const { return services_.absoluteTime(); }
    void log(std::string_view line) const { services_.log(line); }
    // For operations that touch no field themselves but must run in their context.
    void assertMain() const { (void)mainState(); }
    void assertQueue() const { (void)queueState(); }

    MainState mainState_;
    QueueState queueState_;
    // The newest picture for the preview, handed from the queue to the main thread. Only the
    // newest waits: a main thread that stalls holds one picture, not one per frame.
    struct PreviewSlot {
        std::mutex mutex;
        surface::SurfaceRef picture;
    };
    std::shared_ptr<PreviewSlot> previewSlot_ = std::make_shared<PreviewSlot>();
};

} // namespace orvane
