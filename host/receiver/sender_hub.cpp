/*
 * Keeps one current sender and turns what it delivers into pipeline calls, dropping whatever comes
 * from any other. senderReady swaps the current sender and clears what was kept about the old one
 * before the pipeline hears of it, so the demand chosen in senderConnected goes out through
 * sendDemand as a first one. Messages then branch by kind: parameter sets are checked and copied,
 * pictures go on with a flag for the camera, and status texts become the note. An end comes
 * through senderEnded or stop, and both pass through ended. No lock guards the state, so the calls
 * must all come on the queue.
 */
#include "host/receiver/sender_hub.h"

#include "host/status/status_texts.h"
#include "platform/video/stream_limits.h"

#include <cassert>
#include <utility>

namespace orvane {

namespace {

// The log lines that name the sender. The tablet's are the ones its users know; a page says
// "ブラウザ", since "iPad" would send a phone's owner looking for a tablet.
struct SenderTexts {
    const char* connected;
    const char* disconnected;
    const char* statusPrefix;
    const char* meeting;
    const char* idle;
};

// Both tables are static, so the reference stays valid after the sender it was asked for is gone;
// ended() relies on no more than the kind.
const SenderTexts& textsFor(Sender::Kind kind) {
    static const SenderTexts tablet{"iPadが接続", "iPadが切断", "iPad：",
                                    "会議アプリがカメラを開いた：iPadに送ってもらう", "iPadは待機"};
    static const SenderTexts page{"ブラウザが接続", "ブラウザが切断", "ブラウザ：",
                                  "会議アプリがカメラを開いた：ブラウザに送ってもらう", "ブラウザは待機"};
    return kind == Sender::Kind::page ? page : tablet;
}

// The off text must match exactly, while the stopped text may have more after it: "カメラ：止まりました（x）"
// counts, "カメラ：OFF（x）" does not.
bool stopsCamera(const std::string& text) {
    static const std::string off = "カメラ：OFF";
    static const std::string stopped = "カメラ：止まりました";
    return text == off || text.starts_with(stopped);
}

} // namespace

const char* routeLabel(Sender::Kind kind) {
    return kind == Sender::Kind::page ? "ブラウザ" : "アプリ";
}

SenderHub::SenderHub(Pipeline& pipeline, std::shared_ptr<dispatch::Executor> queue,
                     std::function<void(std::string_view)> log)
    : pipeline_(pipeline),
      queue_(std::move(queue)),
      log_(std::move(log)) {}

// With NDEBUG defined the assert vanishes, so callers have to keep to the queue themselves.
void SenderHub::assertQueue() const {
    assert(queue_->isCurrent() && "senders are handled on the receiver's queue only");
}

void SenderHub::senderReady(const std::shared_ptr<Sender>& sender) {
    assertQueue();
    // A repeated report from the current sender must not reach the resets below, or its note and
    // last demand would be lost.
    if (!sender || sender == current_) {
        return;
    }
    // A handshake may finish after stop(); such a sender is closed without ever becoming current.
    if (stopped_) {
        sender->cancel();
        return;
    }
    // The older sender is replaced without a disconnect line: its end is no news to the user.
    // Swapped first, so that an end it reports at once is already an end of a non-current one.
    if (auto previous = std::exchange(current_, sender)) {
        previous->cancel();
    }
    note_.clear();
    link_ = {};
    // Emptied before senderConnected: a meeting left over from the old sender would make
    // sendDemand take the new sender's meeting for one already sent, and no pictures would be
    // asked for.
    demand_.reset();
    microphoneDemand_.reset();
    log_(textsFor(sender->kind()).connected);
    pipeline_.senderConnected();
}

void SenderHub::senderMessage(const Sender& from, Wire::Kind kind, std::vector<std::uint8_t> payload) {
    assertQueue();
    // Messages still arriving from a replaced or ended sender are dropped.
    if (current_.get() != &from) {
        return;
    }
    switch (kind) {
    case Wire::Kind::params: {
        const auto sets = parseParameterSets(payload);
        // A payload that does not parse, or holds fewer than two sets, is dropped without a line
        // and leaves the running stream as it is.
        if (!sets || sets->size() < 2) {
            return;
        }
        auto checked = video::checkParameterSets(*sets);
        if (!checked.refusal.empty()) {
            // Shown like the sender's own status, so the user learns why nothing comes.
            note_ = checked.refusal;
            logLimited("refused", "映像を受け付けません：" + checked.refusal);
            pipeline_.streamRefused();
            return;
        }
        std::vector<std::vector<std::uint8_t>> copies;
        copies.reserve(checked.sets.size());
        // Copied from checked.sets, not from the parsed list, because the pipeline is promised
        // distinct sets within the limits.
        for (const auto set : checked.sets) {
            copies.emplace_back(set.begin(), set.end());
        }
        pipeline_.parameterSets(copies);
        return;
    }
    case Wire::Kind::frame:
        // Pictures still on their way after the demand went from meeting to preview or idle are
        // dropped here. So are those that come before a first demand, as an empty demand_ equals
        // no value.
        if (demand_ == Wire::Demand::meeting) {
            pipeline_.picture(payload, true);
        }
        return;
    case Wire::Kind::status:
        note_ = decodeStatusText(payload);
        // The note is already replaced at this point, so a pipeline that reads note() inside
        // cameraStopped gets the new text.
        if (stopsCamera(note_)) {
            pipeline_.cameraStopped();
        }
        logLimited("status", textsFor(from.kind()).statusPrefix + note_);
        return;
    // Demands travel from the host to the sender; one coming back has no meaning and is ignored.
    case Wire::Kind::demand:
        return;
    // Unlike a frame, it passes whatever the demand is; the false flag keeps it away from the
    // camera.
    case Wire::Kind::previewFrame:
        pipeline_.picture(payload, false);
        return;
    }
}

// The limit concerns the log alone. Callers update note_ or link_ first, so a withheld line loses
// no state.
void SenderHub::logLimited(std::string_view cause, std::string line) {
    if (auto admitted = senderLines_.admit(cause, std::move(line))) {
        log_(*admitted);
    }
}

void SenderHub::senderAudio(const Sender& from, audio::AudioPacket packet) {
    assertQueue();
    if (current_.get() == &from) {
        pipeline_.audio(std::move(packet));
    }
}

void SenderHub::senderLink(const Sender& from, SenderLink link) {
    assertQueue();
    if (current_.get() != &from) {
        return;
    }
    // Compared before link_ is overwritten. Only a turn of the weak flag is logged; a new rate
    // alone is stored silently, and so is a fresh sender's first report of a good link.
    const bool changed = link.weak != link_.weak;
    link_ = link;
    if (changed) {
        const std::string prefix = textsFor(from.kind()).statusPrefix;
        // The division rounds down: 1234567 bits per second reads 1234 kbit/s.
        logLimited("link", link.weak ? prefix + std::string(status::kWeakLinkText) + "（" + std::to_string(link.bitsPerSecond / 1000) +
                                           " kbit/s）"
                                     : prefix + "電波が戻りました");
    }
}

void SenderHub::senderEnded(const Sender& from) {
    assertQueue();
    // A replaced sender still reports its end after another has become current; without this
    // comparison that would disconnect the new one.
    if (current_.get() == &from) {
        ended();
    }
}

// Needs a current sender. The kind is read before the reset because the log text is chosen after
// it.
void SenderHub::ended() {
    const auto kind = current_->kind();
    // Reset before the pipeline is told, so connected() is already false inside senderDisconnected
    // and a demand sent from there goes nowhere.
    current_.reset();
    link_ = {};
    pipeline_.senderDisconnected();
    log_(textsFor(kind).disconnected);
}

void SenderHub::sendMicrophoneDemand(bool recording) {
    assertQueue();
    // An empty microphoneDemand_ equals neither true nor false, so a new sender's first word goes
    // out even when it is false.
    if (!current_ || microphoneDemand_ == recording) {
        return;
    }
    // Only a page has a microphone to lend; a fresh one is told "nobody records" silently.
    if (current_->kind() == Sender::Kind::page && (microphoneDemand_ || recording)) {
        log_(recording ? "アプリがマイクを使い始めた：ブラウザに音を送ってもらう" : "マイクを使うアプリが無くなった");
    }
    microphoneDemand_ = recording;
    current_->sendMicrophoneDemand(recording);
}

void SenderHub::sendDemand(Wire::Demand value) {
    assertQueue();
    if (!current_) {
        return;
    }
    // An empty demand_ equals no value, so a fresh sender gets its first demand even when that is
    // idle.
    if (demand_ == value) {
        return;
    }
    const auto& texts = textsFor(current_->kind());
    switch (value) {
    case Wire::Demand::meeting:
        log_(texts.meeting);
        break;
    case Wire::Demand::preview:
        log_("ダッシュボードのプレビューを開始");
        break;
    case Wire::Demand::idle:
        // The first idle of a fresh sender is no change the user made: sent without a line.
        if (demand_) {
            log_(texts.idle);
        }
        break;
    }
    demand_ = value;
    const std::uint8_t byte = static_cast<std::uint8_t>(value);
    current_->send(encodeMessage(Wire::Kind::demand, std::span(&byte, 1)));
}

void SenderHub::stop() {
    assertQueue();
    if (stopped_) {
        return;
    }
    // Set before anything is ended, so a sender that becomes ready from within the calls below is
    // cancelled too.
    stopped_ = true;
    if (current_) {
        // This copy keeps the sender alive once ended() drops the hub's reference. Ending comes
        // before cancelling, so an end reported from cancel() finds no current sender and is not
        // told twice.
        const auto sender = current_;
        ended();
        sender->cancel();
    }
}

bool SenderHub::connected() const {
    assertQueue();
    return current_ != nullptr;
}

const Sender* SenderHub::current() const {
    assertQueue();
    return current_.get();
}

std::optional<Sender::Kind> SenderHub::currentKind() const {
    assertQueue();
    return current_ ? std::optional(current_->kind()) : std::nullopt;
}

const SenderLink& SenderHub::link() const {
    assertQueue();
    return link_;
}

const std::string& SenderHub::note() const {
    assertQueue();
    return note_;
}

std::optional<Wire::Demand> SenderHub::demand() const {
    assertQueue();
    return demand_;
}

} // namespace orvane
