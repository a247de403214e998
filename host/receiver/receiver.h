#pragma once
// The host's one controller. Observable fields live on the main thread; everything that touches
// the network, the decoder or the virtual camera lives on `queue` ("pellix.mac"). Values cross
// only by asynchronous hand-off: onMain() one way, queue->post() the other. No locks.
//
// The operations are implemented in several files of this folder, one per concern:
//   receiver.cpp             construction, onMain, the context checks
//   receiver_messages.cpp    handleMessage, sendDemand
//   receiver_connection.cpp  startListening and the listener/connection handlers
//   receiver_video.cpp       parameter sets, decoding, routing, preview hand-off
//   receiver_demand.cpp      refreshDemand
//   receiver_meter.cpp       meterTick, applyMeter
//   receiver_status.cpp      refreshStatus
//   receiver_start.cpp       the start and stop steps and the extension activation answers

#include "host/receiver/observed.h"
#include "host/status/step_state.h"
#include "host/usage/usage.h"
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
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvane::camera {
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
    // User defaults (usage counts). May be null: usage then starts empty and is not saved.
    std::shared_ptr<defaults::Store> defaults;
    // The virtual camera as the host sees it. May be null: no camera device exists.
    std::shared_ptr<camera::CameraSystem> camera;
    // Makes the decoder for each new stream format. Software decoding with FFmpeg; another
    // kind of decoder is chosen here and nowhere else.
    video::DecoderFactory decoderFactory = video::FfmpegDecoder::factory();

    // Pairing and network.
    std::function<std::optional<std::vector<std::uint8_t>>()> loadOrCreatePairingKey;
    std::function<std::optional<std::string>()> localHostName;
    std::function<net::ListenerResult(const std::vector<std::uint8_t>& key, std::uint16_t port)> makeListener;
    std::uint16_t listenerPort = 47823;

    // Whether a Sidecar display is attached; default: the platform display list (empty on Linux).
    std::function<bool()> sidecarDisplayPresent;

    // The extension activation and the process activity of the start step; may be null.
    std::shared_ptr<system::ExtensionActivator> activator;
    std::function<std::unique_ptr<system::Activity>()> beginActivity;
};

class Receiver : public std::enable_shared_from_this<Receiver> {
public:
    // Sent on the main thread before any observable field is written (also with an equal value).
    dispatch::Subject<> objectWillChange;

private:
    // Declared before the fields that refer to them.
    ReceiverServices services_;

public:
    explicit Receiver(ReceiverServices services);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // ---- Observable fields (main thread only) ------------------------------------------------
    Observed<std::string> headline;
    Observed<std::string> summary;
    Observed<usage::Usage> usage;
    Observed<status::StepState> extensionState;
    Observed<std::string> extensionDetail;
    Observed<bool> needsRelaunch;
    Observed<std::optional<std::string>> pairingURL;
    Observed<std::string> pairingStatus;
    Observed<bool> iPadConnected;
    Observed<std::string> iPadDetail;
    Observed<bool> cameraLive;
    Observed<std::string> cameraDetail;
    Observed<std::string> cameraName;
    Observed<bool> sidecarConnected;
    Observed<bool> cameraInUse;
    Observed<bool> previewAvailable;
    // The camera's outputs that do not run, one "<output>: <reason>" line each, as the extension
    // publishes them on the source stream ("pxou"); empty while all run or nothing is published.
    // Set by the meter; shown under the camera step of the Setup page.
    Observed<std::string> cameraOutputProblems{objectWillChange, *services_.main, std::string()};

    // ---- Plain fields, main thread ----------------------------------------------------------
    // An empty value withdraws the picture.
    dispatch::Subject<std::optional<surface::SurfaceRef>> previewFrames;
    std::set<const void*> previewWindows;
    bool extensionWasPending = false;
    std::string sinkProblem;
    bool started = false;
    std::unique_ptr<system::Activity> activity;

    // ---- Plain fields, queue ----------------------------------------------------------------
    bool dashboardVisible = false;
    std::int64_t meetingFramesThisSecond = 0;
    double lastPreview = 0;
    std::string iPadNote;
    std::shared_ptr<net::Listener> listener;
    std::shared_ptr<net::Connection> conn;
    std::shared_ptr<const video::FormatDescription> format;
    std::unique_ptr<video::Decoder> decoder;
    std::shared_ptr<camera::PictureSink> sink;
    double lastSinkTry = 0;
    std::int64_t framesThisSecond = 0;
    std::unique_ptr<dispatch::Timer> meter;
    bool decodeErrorLogged = false;
    // Decoded pictures dropped because no surface was free, since the start.
    std::int64_t picturesWithoutSurface = 0;
    std::vector<std::int64_t> fpsLog;
    std::optional<Wire::Demand> demand;
    bool inUseUnknownLogged = false;
    std::int64_t quietSeconds = 5;
    // Set by stop(): nothing new is started afterwards.
    bool stopped = false;

    // ---- Contexts ---------------------------------------------------------------------------
    [[nodiscard]] const std::shared_ptr<dispatch::Executor>& queue() const { return services_.queue; }
    [[nodiscard]] const std::shared_ptr<dispatch::MainThread>& mainThread() const { return services_.main; }
    [[nodiscard]] const ReceiverServices& services() const { return services_; }

    // Hands `work` to the main thread; it runs there later with the receiver, which it keeps
    // alive until then. Values computed on the queue must be captured by copy.
    void onMain(std::function<void(Receiver&)> work);

    // Debug builds abort when a field's context is violated.
    void assertMain() const;
    void assertQueue() const;

    // ---- Wire protocol (queue) --------------------------------------------------------------
    void handleMessage(Wire::Kind kind, std::vector<std::uint8_t> payload);
    void sendDemand(Wire::Demand value);

    // ---- Connection lifecycle (queue) -------------------------------------------------------
    void startListening();
    void listenerStateChanged(net::Listener::State state, const std::string& error,
                              const std::string& hostName, const std::vector<std::uint8_t>& key);
    void acceptConnection(const std::shared_ptr<net::Connection>& connection);
    void connectionStateChanged(const std::shared_ptr<net::Connection>& connection,
                                net::Connection::State state);

    // ---- Stream format, decoding and routing (queue) ----------------------------------------
    void applyParameterSets(const std::vector<std::vector<std::uint8_t>>& parameterSets);
    void makeDecoder(const std::shared_ptr<const video::FormatDescription>& description);
    void decodeFrame(const std::vector<std::uint8_t>& payload, bool forCamera);
    void decodedFrame(int status, const surface::SurfaceRef& picture, bool forCamera);
    void routeFrame(const surface::SurfaceRef& picture, bool forCamera);

    // ---- Preview hand-off (main) ------------------------------------------------------------
    void publishPreview(const surface::SurfaceRef& picture);
    void clearPreview();
    void setPreviewWindow(bool visible, const void* view);

    // ---- Demand policy (queue) --------------------------------------------------------------
    bool refreshDemand();

    // ---- Meter ------------------------------------------------------------------------------
    void meterTick(); // queue
    struct MeterValues {
        bool connected = false;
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
    // The ordered stop, for quitting: the listener and the current connection are cancelled,
    // the meter ends, the sink stream and the decoder go, then, back on the main thread, the
    // idle inhibitor is released and `done` runs. The receiver starts nothing afterwards.
    void stop(std::function<void()> done = {});
    void stopOnQueue(); // queue
    int activationReplacingExtension();
    void activationNeedsUserApproval();
    void activationFinished(int result);
    void activationFailed(const std::string& description);

private:
    double now() const { return services_.absoluteTime(); }
};

// The text shown while no iPad is connected.
const std::string& waitingDetail();

} // namespace orvane
