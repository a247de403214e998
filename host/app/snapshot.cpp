#include "host/app/snapshot.h"

#include "host/app/shared_receiver.h"
#include "host/dashboard/dashboard.h"
#include "host/dashboard/page.h"
#include "host/dashboard/setup_page.h"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QTimer>

#include <cstdlib>
#include <string_view>
#include <utility>
#include <unistd.h>

namespace orvane::app {

namespace {
constexpr int kWidth = 720;
constexpr int kHeight = 700;
constexpr int kScale = 2;
constexpr int kSettleMs = 1000;

void ignoreMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

// ORVANE_SNAPSHOT_V4L2 shows the Setup page's V4L2 step in a chosen state instead of this
// machine's, so that each state can be pictured anywhere. Read by this mode only.
std::optional<status::LoopbackModuleState> snapshotLoopbackState() {
    const char* value = std::getenv("ORVANE_SNAPSHOT_V4L2");
    if (value == nullptr) {
        return std::nullopt;
    }
    const std::string_view name(value);
    using enum status::LoopbackModuleState;
    for (const auto& [text, state] :
         {std::pair{"notInstalled", notInstalled}, std::pair{"notLoaded", notLoaded},
          std::pair{"withoutExclusiveCaps", withoutExclusiveCaps}, std::pair{"ready", ready}}) {
        if (name == text) {
            return state;
        }
    }
    return std::nullopt;
}

[[noreturn]] void finish() {
    // The receiver's queue thread is still running: leave without running destructors.
    ::_exit(0);
}
} // namespace

std::optional<std::string> snapshotRequest() {
    const char* path = std::getenv("ORVAN_SNAPSHOT");
    if (path == nullptr) {
        return std::nullopt;
    }
    return std::string(path);
}

void prepareSnapshotEnvironment() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    qInstallMessageHandler(ignoreMessages);
}

void renderSnapshot(const std::string& path) {
    const char* pageVariable = std::getenv("ORVAN_PAGE");
    const auto page =
        dashboard::pageFromName(pageVariable != nullptr ? pageVariable : "").value_or(dashboard::Page::home);

    if (const auto state = snapshotLoopbackState()) {
        auto services = dashboard::systemLoopbackStepServices();
        services.readState = [state = *state] { return state; };
        dashboard::setLoopbackStepServices(std::move(services));
    }

    auto* view = new dashboard::Dashboard(sharedReceiver()->model(), page);
    view->setAttribute(Qt::WA_DontShowOnScreen);
    view->resize(kWidth, kHeight);
    view->show();

    QEventLoop settle;
    QTimer::singleShot(kSettleMs, &settle, &QEventLoop::quit);
    settle.exec();

    const int w = view->width();
    const int h = view->height();
    QImage image(w * kScale, h * kScale, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) {
        finish();
    }
    image.setDevicePixelRatio(kScale);
    image.fill(Qt::transparent);
    view->render(&image);
    QFile file(QString::fromStdString(path));
    if (!path.empty() && file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        image.save(&file, "PNG");
        file.close();
    }
    finish();
}

} // namespace orvane::app
