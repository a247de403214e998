// orvane: the host application. One process per session: it activates orvane-camera, starts the
// receiver once launching has finished, and shows the one dashboard window and a tray icon.
// Closing the window leaves everything running; starting orvane again shows the window of this
// process; the tray, Ctrl+Q and `orvane --quit` end it.

#include "host/app/app_icon.h"
#include "host/app/command_line.h"
#include "host/app/commands.h"
#include "host/app/dashboard_window.h"
#include "host/app/quit.h"
#include "host/app/shared_receiver.h"
#include "host/app/single_instance.h"
#include "host/app/snapshot.h"
#include "host/app/tray_icon.h"
#include "host/dashboard/camera_preview.h"
#include "host/dashboard/desktop_actions.h"
#include "host/dashboard/theme.h"
#include "platform/defaults/json_file_store.h"
#include "platform/io/descriptor_limit.h"
#include "platform/log/log_file.h"
#include "platform/paths/runtime_directory.h"

#include <QApplication>
#include <QTimer>

#include <cstdlib>
#include <iostream>
#include <unistd.h>

namespace {

// The program prints nothing: what matters goes to the log file through appendLogLine.
void ignoreQtMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

bool hasDisplay() {
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// What the desktop handed this start to let its window take the focus.
QString activationToken() {
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const QString token = qEnvironmentVariable(name);
        if (!token.isEmpty()) {
            return token;
        }
    }
    return {};
}

} // namespace

int main(int argc, char** argv) {
    using orvane::app::Command;
    const auto commandLine = orvane::app::parseCommandLine(argc, argv);
    switch (commandLine.command) {
    case Command::help:
        std::cout << orvane::app::usageText();
        return 0;
    case Command::version:
        std::cout << orvane::app::versionText() << '\n';
        return 0;
    case Command::invalid:
        std::cerr << "orvane: " << commandLine.problem << "\n\n" << orvane::app::usageText();
        return 2;
    case Command::pairingLink:
        return orvane::app::printPairingLink(std::cout, std::cerr);
    case Command::senderLink:
        return orvane::app::printSenderLink(std::cout, std::cerr);
    case Command::quit: {
        qInstallMessageHandler(ignoreQtMessages);
        QCoreApplication core(argc, argv);
        return orvane::app::quitRunningInstance(std::cerr);
    }
    case Command::run:
    case Command::background:
        break;
    }
    const bool openWindow = commandLine.command == Command::run;
    // The log and the settings are private files: without a home of our own there is no place
    // for them, and a shared folder will not do.
    if (orvane::logFileURL().empty() || orvane::defaults::JsonFileStore::defaultPath().empty()) {
        std::cerr << "orvane: no home folder for the log and the settings: HOME is not set and this user has no "
                     "home in the passwd database; set HOME to a folder of your own\n";
        return 1;
    }
    // Every socket of ours lives in one folder that only this user can enter.
    std::string runtimeProblem;
    if (orvane::paths::runtimeDirectory(&runtimeProblem).empty()) {
        std::cerr << "orvane: no private runtime folder for its sockets: " << runtimeProblem << "\n";
        orvane::appendLogLine("Orvane：起動できません（自分専用の実行時フォルダがありません：" + runtimeProblem + "）");
        return 1;
    }

    const auto snapshot = orvane::app::snapshotRequest();
    if (snapshot) {
        orvane::app::prepareSnapshotEnvironment();
    } else if (!hasDisplay()) {
        // Headless: the listener, the camera feed and the log still work.
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    qInstallMessageHandler(ignoreQtMessages);
    // Read before Qt takes DESKTOP_STARTUP_ID out of the environment.
    const QString token = activationToken();
    QApplication app(argc, argv);
    QApplication::setApplicationName("Orvane");
    QApplication::setDesktopFileName("orvane");
    QApplication::setQuitOnLastWindowClosed(false);
    const QString platform = QGuiApplication::platformName();
    app.setProperty(orvane::dashboard::kHeadlessProperty, platform == "offscreen" || platform == "minimal");
    orvane::dashboard::applyTheme(app);

    if (snapshot) {
        orvane::app::renderSnapshot(*snapshot);
    }
    QApplication::setWindowIcon(orvane::app::appIcon());

    orvane::app::SingleInstance instance;
    // A start at login while Orvane already runs has nothing to add, not even a window.
    if (openWindow ? instance.handOverToRunningInstance(token) : instance.runningInstanceAnswers()) {
        return 0;
    }
    // A burst of connections must not run out of descriptors long before the system's limit.
    orvane::io::raiseDescriptorLimit();
    // SIGTERM (a session ending, systemd) and SIGINT stop in order, like Quit; a second one ends
    // the process at once.
    orvane::app::quitOnStopSignals();
    if (instance.foundForeignInstance()) {
        std::cerr << "orvane: " << orvane::app::SingleInstance::socketPath().toStdString()
                  << " was served by another user; it is not an Orvane of this user and is replaced\n";
    }
    if (!instance.listen({
            .showWindow = [](const QString& activation) { orvane::app::showDashboardWindow(activation); },
            .quit = [] { orvane::app::quitApplication(); },
        })) {
        std::cerr << "orvane: cannot listen on " << orvane::app::SingleInstance::socketPath().toStdString()
                  << ": a later start will not find this one\n";
    }
    orvane::dashboard::setQuitAction([] { orvane::app::quitApplication(); });

    orvane::app::TrayIcon tray(orvane::app::sharedReceiver()->model(),
                               {.openWindow = [] { orvane::app::showDashboardWindow(); },
                                .quit = [] { orvane::app::quitApplication(); },
                                .program = QApplication::applicationFilePath()});
    tray.show();

    if (openWindow) {
        orvane::app::showDashboardWindow(token);
    }
    // Launching has finished once the event loop runs.
    QTimer::singleShot(0, [] { orvane::app::sharedReceiver()->start(); });
    const int status = app.exec();
    instance.close();
    // The receiver's queue thread runs to the end: leave without static destructors racing it.
    ::_exit(status);
}
