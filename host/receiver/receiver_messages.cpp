#include "host/receiver/receiver.h"

namespace orvane {

namespace {

bool stopsCamera(const std::string& text) {
    static const std::string off = "カメラ：OFF";
    static const std::string stopped = "カメラ：止まりました";
    return text == off || text.starts_with(stopped);
}

} // namespace

void Receiver::handleMessage(Wire::Kind kind, std::vector<std::uint8_t> payload) {
    auto& q = queueState();
    if (q.stopped) {
        return; // the last messages of a connection that is being cancelled
    }
    switch (kind) {
    case Wire::Kind::params: {
        auto sets = parseParameterSets(payload);
        if (sets && sets->size() >= 2) {
            applyParameterSets(*sets);
        }
        return;
    }
    case Wire::Kind::frame:
        if (q.demand == Wire::Demand::meeting) {
            decodeFrame(payload, true);
        }
        return;
    case Wire::Kind::status: {
        q.iPadNote = decodeStatusText(payload);
        if (stopsCamera(q.iPadNote)) {
            onMain([](Receiver& self) { self.clearPreview(); });
        }
        log("iPad：" + q.iPadNote);
        return;
    }
    case Wire::Kind::demand:
        return;
    case Wire::Kind::previewFrame:
        if (q.dashboardVisible) {
            decodeFrame(payload, false);
        }
        return;
    }
}

void Receiver::sendDemand(Wire::Demand value) {
    auto& q = queueState();
    if (!q.conn) {
        return;
    }
    if (q.demand && *q.demand == value) {
        return;
    }
    switch (value) {
    case Wire::Demand::meeting:
        log("会議アプリがカメラを開いた：iPadに送ってもらう");
        break;
    case Wire::Demand::preview:
        log("ダッシュボードのプレビューを開始");
        break;
    case Wire::Demand::idle:
        if (q.demand) {
            log("iPadは待機");
        }
        break;
    }
    q.demand = value;
    const std::uint8_t byte = static_cast<std::uint8_t>(value);
    q.conn->send(encodeMessage(Wire::Kind::demand, std::span(&byte, 1)));
}

} // namespace orvane
