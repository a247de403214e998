#include "host/dashboard/desktop_actions.h"

#include "platform/system/spawn.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

namespace orvane::dashboard {

void revealFile(const std::filesystem::path& file) {
    const QString path = QString::fromStdString(file.string());
    const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(file.parent_path().string()));
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(folder);
        return;
    }
    auto call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                               "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, qApp, [folder](QDBusPendingCallWatcher* w) {
        if (w->isError()) {
            QDesktopServices::openUrl(folder);
        }
        w->deleteLater();
    });
}

void openSettings(SettingsPage page) {
    // Linux desktops have no page for approving a camera component; only the display settings
    // have a counterpart, in the two common desktops.
    if (page != SettingsPage::displays) {
        return;
    }
    const std::pair<const char*, QStringList> candidates[] = {
        {"gnome-control-center", {"display"}},
        {"systemsettings", {"kcm_kscreen"}},
    };
    for (const auto& [program, arguments] : candidates) {
        if (!QStandardPaths::findExecutable(program).isEmpty()) {
            QProcess::startDetached(program, arguments);
            return;
        }
    }
}

void relaunchApp() {
    // A failed start still quits: the user opens the app again by hand.
    (void)system::relaunchSelf();
    QCoreApplication::quit();
}

} // namespace orvane::dashboard
