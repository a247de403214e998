#include "host/dashboard/desktop_actions.h"

#include "platform/system/spawn.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

namespace orvane::dashboard {

namespace {

std::function<void()>& quitAction() {
    static std::function<void()> quit = [] { QCoreApplication::quit(); };
    return quit;
}

// The values of one key of the [Desktop Entry] group, split at ';'.
QStringList entryList(const QString& entry, const QString& key) {
    bool inMainGroup = false;
    for (const QString& raw : entry.split('\n')) {
        const QString line = raw.trimmed();
        if (line.startsWith('[')) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup || !line.startsWith(key)) {
            continue;
        }
        const QString rest = line.mid(key.size()).trimmed();
        if (rest.startsWith('=')) {
            return rest.mid(1).trimmed().split(';', Qt::SkipEmptyParts);
        }
    }
    return {};
}

void tell(const std::function<void(RevealOutcome)>& done, RevealOutcome outcome) {
    if (done) {
        done(outcome);
    }
}

// Asks xdg-mime which application opens folders, and starts xdg-open on the folder only when
// that application shows folders as folders. Both run as child processes, never blocking the
// window.
void openFolder(const QString& folder, std::function<void(RevealOutcome)> done) {
    const QString xdgMime = QStandardPaths::findExecutable("xdg-mime");
    const QString xdgOpen = QStandardPaths::findExecutable("xdg-open");
    if (xdgMime.isEmpty() || xdgOpen.isEmpty()) {
        tell(done, RevealOutcome::nothingOpened);
        return;
    }
    auto* query = new QProcess(qApp);
    query->setStandardInputFile(QProcess::nullDevice());
    QObject::connect(query, &QProcess::finished, qApp, [query, folder, xdgOpen, done](int, QProcess::ExitStatus) {
        const QString handler = QString::fromUtf8(query->readAllStandardOutput()).trimmed();
        query->deleteLater();
        const QString entryPath =
            handler.isEmpty() ? QString() : QStandardPaths::locate(QStandardPaths::ApplicationsLocation, handler);
        QFile entry(entryPath);
        if (entryPath.isEmpty() || !entry.open(QIODevice::ReadOnly) ||
            desktopEntryIsWebBrowser(QString::fromUtf8(entry.readAll()))) {
            tell(done, RevealOutcome::nothingOpened);
            return;
        }
        const bool started = QProcess::startDetached(xdgOpen, {folder});
        tell(done, started ? RevealOutcome::folderOpened : RevealOutcome::nothingOpened);
    });
    QObject::connect(query, &QProcess::errorOccurred, qApp, [query, done](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            query->deleteLater();
            tell(done, RevealOutcome::nothingOpened);
        }
    });
    query->start(xdgMime, {"query", "default", "inode/directory"});
}

} // namespace

bool desktopEntryIsWebBrowser(const QString& entry) {
    const QStringList categories = entryList(entry, "Categories");
    if (categories.contains("FileManager")) {
        return false;
    }
    return categories.contains("WebBrowser") || entryList(entry, "MimeType").contains("x-scheme-handler/http");
}

void revealFile(const std::filesystem::path& file, std::function<void(RevealOutcome)> done) {
    const QString path = QString::fromStdString(file.string());
    const QString folder = QString::fromStdString(file.parent_path().string());
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openFolder(folder, std::move(done));
        return;
    }
    auto call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                               "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, qApp,
                     [folder, done = std::move(done)](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (w->isError()) {
            openFolder(folder, done);
        } else {
            tell(done, RevealOutcome::shownByFileManager);
        }
    });
}

void setQuitAction(std::function<void()> quit) {
    quitAction() = std::move(quit);
}

void relaunchApp() {
    // A failed start still quits: the user opens the app again by hand.
    (void)system::relaunchSelf();
    quitAction()();
}

} // namespace orvane::dashboard
