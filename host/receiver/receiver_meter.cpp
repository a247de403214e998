#include "host/camera/camera_client.h"
#include "host/receiver/receiver.h"
#include "platform/defaults/store.h"

#include <algorithm>
#include <utility>

namespace orvane {

namespace {

// Quiet seconds after which the next live second begins a new use; also the cap of the count.
constexpr std::int64_t kQuietLimit = 5;
// Connected seconds gathered for one frame-rate log line.
constexpr std::size_t kFpsLogLength = 10;

} // namespace

void Receiver::meterTick() {
    auto& q = queueState();
    const std::int64_t frames = q.framesThisSecond;
    q.framesThisSecond = 0;
    const bool connected = senders_.connected();
    // The route names the sender that is current now; with none, the tablet's app, as before.
    const char* const label = routeLabel(senders_.currentKind().value_or(Sender::Kind::tablet));

    bool live = false;
    bool isStart = false;
    if (q.meetingFramesThisSecond > 0 && q.sink) {
        live = true;
        isStart = q.quietSeconds >= kQuietLimit;
        q.quietSeconds = 0;
    } else {
        q.quietSeconds = std::min(q.quietSeconds + 1, kQuietLimit);
    }
    q.meetingFramesThisSecond = 0;
    const std::int64_t audioPackets = std::exchange(q.audioPacketsThisSecond, 0);

    const std::string& note = senders_.note();
    std::string noteSuffix = note.empty() ? std::string() : "・最新：" + note;
    // The camera is asked afresh; the values below are its last answer, at most a step old (a
    // change of its running or outputs state is told as soon as it is read).
    const bool inUse = refreshDemand();
    std::optional<std::string> name;
    std::string outputProblems;
    if (q.camera) {
        name = q.camera->reading().name;
        outputProblems = q.camera->reading().outputProblems;
    }

    if (connected) {
        q.fpsLog.push_back(frames);
    }
    if (q.fpsLog.size() >= kFpsLogLength) {
        std::string line = "カメラ映像 ";
        for (std::size_t i = 0; i < q.fpsLog.size(); ++i) {
            if (i > 0) {
                line += ' ';
            }
            line += std::to_string(q.fpsLog[i]);
        }
        line += "fps（";
        line += label;
        line += "・Sidecar ";
        line += services_.sidecarDisplayPresent() ? "あり" : "なし";
        line += "）";
        log(line);
        q.fpsLog.clear();
    }

    MeterValues values{
        .connected = connected,
        .phone = senders_.currentKind() == Sender::Kind::page,
        .microphoneLive = audioPackets > 0,
        .linkWeak = connected && senders_.link().weak,
        .microphoneFailure = q.microphone && !q.microphone->hasOutput()
                                 ? std::optional<std::string>(q.microphone->outputFailure())
                                 : std::nullopt,
        .frames = frames,
        .label = label,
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
    auto& m = model_;
    m.iPadConnected.set(values.connected);
    m.phoneConnected.set(values.phone);
    m.microphoneLive.set(values.microphoneLive);
    m.linkWeak.set(values.linkWeak);
    m.microphoneFailure.set(values.microphoneFailure.value_or(std::string()));
    m.iPadDetail.set(values.connected ? "つながっています（" + values.label + "）。カメラ映像 " +
                                            std::to_string(values.frames) + "fps" + values.noteSuffix
                                      : waitingDetail());
    m.cameraLive.set(values.live);
    m.cameraInUse.set(values.inUse);
    if (values.live) {
        m.usage.modify([&](usage::Usage& counts) {
            usage::recordUsageSecond(counts, values.isStart, services_.currentDate(), services_.defaults.get());
        });
    }
    if (values.name) {
        m.cameraName.set(*values.name);
    }
    m.cameraOutputProblems.set(values.outputProblems);
    refreshStatus(values.frames);
}

} // namespace orvane
