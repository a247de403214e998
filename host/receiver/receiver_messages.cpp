#include "host/receiver/receiver.h"

namespace orvane {

// What the current sender's messages and comings and goings do to the stream. Which sender is
// current, and the demand sent to it, is the hub's (sender_hub.cpp).

const SenderHub& Receiver::senders() const {
    assertQueue();
    return senders_;
}

void Receiver::senderConnected() {
    auto& q = queueState();
    // The new sender's stream starts afresh: its first parameter sets make its decoder.
    q.fpsLog.clear();
    q.stream->drop();
    q.audioProblemLogged = false;
    refreshDemand();
    senders_.sendMicrophoneDemand(q.microphoneRecording);
}

void Receiver::senderDisconnected() {
    auto& q = queueState();
    if (q.microphone) {
        q.microphone->senderGone();
    }
    // What the stream took (the decoder's buffers, libavcodec's state) goes back with it; the
    // next sender's parameter sets make what that one needs.
    q.stream->drop();
    onMain([](Receiver& receiver) { receiver.clearPreview(); });
}

void Receiver::parameterSets(const std::vector<std::vector<std::uint8_t>>& sets) {
    queueState().stream->parameterSets(sets);
}

void Receiver::streamRefused() {
    queueState().stream->drop();
    onMain([](Receiver& receiver) { receiver.clearPreview(); });
}

void Receiver::picture(const std::vector<std::uint8_t>& unit, bool forCamera) {
    if (forCamera) {
        decodeFrame(unit, true);
    } else if (queueState().dashboardVisible) {
        decodeFrame(unit, false);
    }
}

void Receiver::cameraStopped() {
    assertQueue();
    onMain([](Receiver& self) { self.clearPreview(); });
}

void Receiver::audio(audio::AudioPacket packet) {
    auto& q = queueState();
    if (!q.microphone) {
        return;
    }
    const auto result = q.microphone->push(packet);
    if (result.outcome == audio::PushOutcome::taken) {
        ++q.audioPacketsThisSecond;
    } else if (result.outcome == audio::PushOutcome::malformed && !q.audioProblemLogged) {
        q.audioProblemLogged = true;
        log("マイクの音声を読めません：" + result.problem);
    }
}

void Receiver::startMicrophone() {
    auto& q = queueState();
    if (q.microphoneAsked || !services_.makeMicrophone) {
        return;
    }
    q.microphoneAsked = true;
    // Making it waits for the PipeWire daemon to publish the node: off this queue, like every
    // call that may wait on another process. Recording is reported on the output's own thread,
    // maybe before the microphone is even made; both come back here.
    const auto& where = services_.cameraQueue ? services_.cameraQueue : services_.queue;
    where->post([weak = weak_from_this(), make = services_.makeMicrophone, queue = services_.queue] {
        auto onDemand = [weak, queue](bool recording) {
            queue->post([weak, recording] {
                if (auto receiver = weak.lock()) {
                    receiver->microphoneDemandChanged(recording);
                }
            });
        };
        auto made = std::shared_ptr<audio::Microphone>(make(std::move(onDemand)));
        queue->post([weak, made] {
            auto receiver = weak.lock();
            if (!receiver || !made) {
                return;
            }
            auto& q = receiver->queueState();
            if (q.stopped) {
                return;
            }
            if (!made->hasOutput()) {
                receiver->log("マイクを用意できません：" + made->outputFailure());
            }
            q.microphone = made;
        });
    });
}

void Receiver::microphoneDemandChanged(bool recording) {
    auto& q = queueState();
    if (q.stopped || q.microphoneRecording == recording) {
        return;
    }
    q.microphoneRecording = recording;
    senders_.sendMicrophoneDemand(recording);
    onMain([recording](Receiver& self) { self.model_.microphoneRecording.set(recording); });
}

} // namespace orvane
