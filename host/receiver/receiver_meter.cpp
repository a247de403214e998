#include "platform/log/log_file.h"
#include "host/camera/camera_system.h"
#include "host/receiver/receiver.h"
#include "platform/defaults/store.h"

#include <algorithm>

namespace orvane {

namespace {

// Quiet seconds after which the next live second begins a new use; also the cap of the count.
constexpr std::int64_t kQuietLimit = 5;
// Connected seconds gathered for one frame-rate log line.
constexpr std::size_t kFpsLogLength = 10;
// Where the pictures come from: the iPad app.
constexpr const char* kRouteLabel = "アプリ";

} // namespace

void Receiver::meterTick() {
    assertQueue();
    const std::int64_t frames = framesThisSecond;
    framesThisSecond = 0;
    const bool connected = conn != nullptr;

    bool live = false;
    bool isStart = false;
    if (meetingFramesThisSecond > 0 && sink) {
        live = true;
        isStart = quietSeconds >= kQuietLimit;
        quietSeconds = 0;
    } else {
        quietSeconds = std::min(quietSeconds + 1, kQuietLimit);
    }
    meetingFramesThisSecond = 0;

    std::string noteSuffix = iPadNote.empty() ? std::string() : "・最新：" + iPadNote;
    const bool inUse = refreshDemand();
    auto* camera = services_.camera.get();
    std::optional<std::string> name = camera ? camera->deviceName(camera::kDeviceUID) : std::nullopt;
    // Read from the stream that refreshDemand just found; a change between two steps is told by
    // the listener at once.
    std::string outputProblems;
    if (camera) {
        outputProblems = camera->readOutputProblems(camera::kDeviceUID);
        camera->watchOutputProblems(services_.queue, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self || !self->services_.camera) {
                return;
            }
            self->onMain([text = self->services_.camera->readOutputProblems(camera::kDeviceUID)](Receiver& r) {
                r.cameraOutputProblems.set(text);
            });
        });
    }

    if (connected) {
        fpsLog.push_back(frames);
    }
    if (fpsLog.size() >= kFpsLogLength) {
        std::string line = "カメラ映像 ";
        for (std::size_t i = 0; i < fpsLog.size(); ++i) {
            if (i > 0) {
                line += ' ';
            }
            line += std::to_string(fpsLog[i]);
        }
        line += "fps（";
        line += kRouteLabel;
        line += "・Sidecar ";
        line += services_.sidecarDisplayPresent() ? "あり" : "なし";
        line += "）";
        appendLogLine(line);
        fpsLog.clear();
    }

    MeterValues values{
        .connected = connected,
        .frames = frames,
        .label = kRouteLabel,
        .noteSuffix = std::move(noteSuffix),
        .live = live,
        .isStart = isStart,
        .inUse = inUse,
        .name = std::move(name),
        .outputProblems = std::move(outputProblems),
    };
    onMain([values = std::move(values)](Receiver& self) { self.applyMeter(values); });
}

void Receiver::applyMeter(const MeterValues& values) {
    assertMain();
    if (!(values.connected && values.frames != 0)) {
        clearPreview();
    }
    iPadConnected.set(values.connected);
    iPadDetail.set(values.connected ? "つながっています（" + values.label + "）。カメラ映像 " +
                                          std::to_string(values.frames) + "fps" + values.noteSuffix
                                    : waitingDetail());
    cameraLive.set(values.live);
    cameraInUse.set(values.inUse);
    if (values.live) {
        usage.modify([&](usage::Usage& counts) {
            usage::recordUsageSecond(counts, values.isStart, services_.currentDate(), services_.defaults.get());
        });
    }
    if (values.name) {
        cameraName.set(*values.name);
    }
    cameraOutputProblems.set(values.outputProblems);
    refreshStatus(values.frames);
}

} // namespace orvane
