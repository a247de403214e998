#include "platform/log/log_file.h"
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
    assertQueue();
    if (stopped) {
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
        if (demand == Wire::Demand::meeting) {
            decodeFrame(payload, true);
        }
        return;
    case Wire::Kind::status: {
        iPadNote = decodeStatusText(payload);
        if (stopsCamera(iPadNote)) {
            onMain([](Receiver& self) { self.clearPreview(); });
        }
        appendLogLine("iPad：" + iPadNote);
        return;
    }
    case Wire::Kind::demand:
        return;
    case Wire::Kind::previewFrame:
        if (dashboardVisible) {
            decodeFrame(payload, false);
        }
        return;
    }
}

void Receiver::sendDemand(Wire::Demand value) {
    assertQueue();
    if (!conn) {
        return;
    }
    if (demand && *demand == value) {
        return;
    }
    switch (value) {
    case Wire::Demand::meeting:
        appendLogLine("会議アプリがカメラを開いた：iPadに送ってもらう");
        break;
    case Wire::Demand::preview:
        appendLogLine("ダッシュボードのプレビューを開始");
        break;
    case Wire::Demand::idle:
        if (demand) {
            appendLogLine("iPadは待機");
        }
        break;
    }
    demand = value;
    const std::uint8_t byte = static_cast<std::uint8_t>(value);
    conn->send(encodeMessage(Wire::Kind::demand, std::span(&byte, 1)));
}

} // namespace orvane
