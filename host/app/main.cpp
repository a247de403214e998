// orvane: the host application. One process per session: it activates orvane-camera, starts the
// receiver once launching has finished, and shows dashboard windows. Closing the last window
// leaves everything running; starting orvane again opens a new window in this process.

#include "host/app/shared_receiver.h"
#include "host/app/single_instance.h"
#include "host/app/snapshot.h"
#include "host/dashboard/dashboard.h"
#include "host/dashboard/theme.h"

#include <QApplication>
#include <QShortcut>
#include <QTimer>

#include <cstdlib>
#include <unistd.h>

namespace {

void openDashboardWindow() {
    auto* window = new orvane::dashboard::Dashboard(orvane::app::sharedReceiver(), orvane::dashboard::Page::home);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle("Orvane");
    window->resize(720, 700);
    // The desktop's usual "close window" key; the process keeps running.
    auto* close = new QShortcut(QKeySequence::Close, window);
    QObject::connect(close, &QShortcut::activated, window, &QWidget::close);
    window->show();
    window->raise();
    window->activateWindow();
}

// The program prints nothing: what matters goes to the log file through appendLogLine.
void ignoreQtMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

bool hasDisplay() {
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char** argv) {
    const auto snapshot = orvane::app::snapshotRequest();
    if (snapshot) {
        orvane::app::prepareSnapshotEnvironment();
    } else if (!hasDisplay()) {
        // Headless: the listener, the camera feed and the log still work.
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    qInstallMessageHandler(ignoreQtMessages);
    QApplication app(argc, argv);
    QApplication::setApplicationName("Orvane");
    QApplication::setDesktopFileName("orvane");
    QApplication::setQuitOnLastWindowClosed(false);
    orvane::dashboard::applyTheme(app);

    if (snapshot) {
        orvane::app::renderSnapshot(*snapshot);
    }

    orvane::app::SingleInstance instance;
    if (instance.handOverToRunningInstance()) {
        return 0;
    }
    instance.listen(openDashboardWindow);

    openDashboardWindow();
    // Launching has finished once the event loop runs.
    QTimer::singleShot(0, [] { orvane::app::sharedReceiver()->start(); });
    const int status = app.exec();
    instance.close();
    // The receiver's queue thread runs to the end: leave without static destructors racing it.
    ::_exit(status);
}
